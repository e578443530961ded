// The admin-user change preparation driver.
#include "kivdb/pauc.h"

#include <string>

#include "base/interrupt.h"
#include "base/path.h"
#include "base/security.h"
#include "dbutil/dbu.h"
#include "dbutil/kstdblock.h"
#include "dbutil/kstdbut.h"
#include "emi/console.h"
#include "kivdb/admin.h"
#include "kivdb/shutdown.h"

namespace {

// Counted in bytes of the name as given; the quotes added for the statement do not count.
constexpr std::size_t kMaxGrantUser = 32;
// Change access: the user can read and change every file.
constexpr int kChangeAccess = 2;

// Prints the message on each call that finds an interrupt, so callers return at once instead of
// asking again.
bool canceled() {
    if (!Interrupt_occurred()) return false;
    message_print(MSG_OUT, "Admin user name change preparation canceled.\n");
    return true;
}

// "domain\user", or the user alone without a domain.
std::string account_text(const char* user, const char* domain) {
    // A null domain is treated like an empty one. Domain "lab" and user "ann" give lab\ann, while
    // "ann" without a domain stays ann. user must not be null.
    std::string d = domain ? domain : "";
    return d.empty() ? std::string(user) : d + "\\" + user;
}

}  // namespace

// Doubling keeps a quote inside the name from ending it early: the user a"b gives grant dba to
// "a""b".
std::string dbi_grant_dba_statement(std::string_view user) {
    std::string quoted = "\"";
    for (char c : user) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return "grant dba to " + quoted + "\"";
}

// The grant goes to whichever database is open; dbname serves the debug message alone and selects
// nothing.
bool dbi_grant_dba(std::string_view dbname, std::string_view user) {
    std::string u(user);
    if (user.size() > kMaxGrantUser) {
        message_print(MSG_ERROR, "User name too long (%s)\n", u.c_str());
        return false;
    }
    // dbu_exec has reported a refusal of the server.
    if (!dbu_exec(dbi_grant_dba_statement(user))) return false;
    message_print(MSG_DEBUG, "Granted %s access to database %s\n", u.c_str(),
                  std::string(dbname).c_str());
    return true;
}

bool Kstdbpauc_add_access(std::string_view dbpath, const char* user, const char* domain) {
    std::string path(dbpath);
    // Sc_AddAccessDir takes the domain before the user, the reverse of the order in this
    // function's own parameters.
    return Sc_AddAccessDir(path.c_str(), domain, user, kChangeAccess);
}

// A grant that was not made does not stop the file access from being
// added, but the preparation then fails: the new administrator could not
// work on the database.
bool Kstdbpauc_prepare_database(std::string_view dbpath, std::string_view dbname, const char* user,
                                const char* domain) {
    // The outcome is held until the file access has been tried. An interrupt found right after the
    // grant returns before any file access is changed, and the caller then unlocks without
    // committing.
    bool granted = dbi_grant_dba(dbname, user);
    if (canceled()) return false;
    std::string path(dbpath);
    std::string who = account_text(user, domain);
    if (!Kstdbpauc_add_access(dbpath, user, domain)) {
        message_print(MSG_OUT, "Failed to add access permission to database files for %s\n",
                      who.c_str());
        return false;
    }
    // Tested last, so that a failed grant still leaves the file access added while the result is
    // false.
    if (!granted) {
        message_print(MSG_ERROR, "The database administrator privilege was not granted to %s.\n",
                      user);
        return false;
    }
    message_print(MSG_OUT, "\nDatabase %s prepared for admin user change to %s\n", path.c_str(),
                  who.c_str());
    return true;
}

bool Kstdbpauc_prepare(std::string_view dbpath, const char* user, const char* domain) {
    std::string path(dbpath);
    // The name is fetched before the database is opened, so these first two exits have nothing to
    // close.
    auto name = Kstdbut_get_dbname(path);
    if (!name) {
        message_print(MSG_ERROR, "Cannot get database name for %s\n", path.c_str());
        return false;
    }
    if (canceled()) return false;
    if (!kstdbut_init_db(path)) {
        message_print(MSG_ERROR,
                      "Could not lock database %s, prepare_admin_user_change cannot complete.  "
                      "Exiting kivdb prepare_admin_user_change command.\n",
                      name->c_str());
        return false;
    }
    Kstdbut_send_lock_message(path, "prepare_admin_user_change");
    int lock = Kstdbut_lock(name->c_str());
    // A negative value means the lock was not taken, so this exit closes the connection and does
    // not unlock.
    if (lock < 0) {
        message_print(MSG_ERROR,
                      "Could not lock database %s, prepare_admin_user_change cannot complete.  "
                      "Exiting kivdb prepare_admin_user_change command.\n",
                      name->c_str());
        if (dbu_is_open()) dbu_close();
        return false;
    }
    bool ok = Kstdbpauc_prepare_database(path, *name, user, domain);
    // The two ends are separate: success hands the lock to dbu_commit and does not call
    // Kstdbut_unlock, while a failed preparation is unlocked without a commit. A failed commit
    // also makes the result false.
    if (ok && !dbu_commit(lock)) {
        message_print(MSG_ERROR,
                      "Could not commit transaction.  The prepare_admin_user_change command did "
                      "not complete successfully.\n");
        ok = false;
    } else if (!ok) {
        message_print(MSG_ERROR,
                      "Could not prepare database %s for user %s, prepare_admin_user_change "
                      "cannot complete.  Exiting kivdb prepare_admin_user_change command.\n",
                      path.c_str(), user);
        if (!Kstdbut_unlock(lock))
            message_print(MSG_ERROR,
                          "Could not unlock database %s.  The prepare_admin_user_change command "
                          "did not complete successfully.\n",
                          path.c_str());
    }
    if (dbu_is_open()) dbu_close();
    return ok;
}

bool kivdbpauc_prepare_admin_user_change(std::string_view dbpath, const char* user,
                                         const char* domain) {
    if (!kivdbut_admit(KivdbDriver::PrepareAdminUserChange)) return false;
    std::string path(dbpath);
    // Tested before the shutdown, so that a mistyped path is reported plainly and no shutdown is
    // tried for it.
    if (!Path_IsThere(path)) {
        message_print(MSG_ERROR, "Database %s does not exist.\n", path.c_str());
        return false;
    }
    // The engines must be gone before the privileges change; a shutdown that
    // could not end them has said so and the preparation goes on.
    kivdbsh_shutdown(path);
    return Kstdbpauc_prepare(path, user, domain);
}
