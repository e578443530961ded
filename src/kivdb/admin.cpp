// Administrator checks and database-name rules.
#include "kivdb/admin.h"

#include <cctype>
#include <cerrno>
#include <string>

#include "base/path.h"
#include "dbutil/kstdbut.h"
#include "emi/console.h"
#include "platform/assert.h"
#include "svc/adminrec.h"

namespace {

// Indexed by KivdbDriver.
constexpr const char* kRefusals[] = {
    "Must be CM Administrator to check a database.\n",
    "Must be CM Administrator to clear a database's binvals.\n",
    "Must be CM Administrator to copy a database.\n",
    "Must be CM Administrator to create a database.\n",
    "Must be CM Administrator to delete a database.\n",
    "Must be CM administrator to drop a database.\n",
    "Must be CM Administrator to set info for a database.\n",
    "Must be CM Administrator to dump a database.\n",
    "Must be CM Administrator to pack a database.\n",
    "Must be CM Administrator to protect a database.\n",
    "Must be CM Administrator to refresh a database.\n",
    "Must be CM Administrator to repair a database.\n",
    "Must be CM Administrator to restore a database.\n",
    "Must be CM Administrator to shutdown a database.\n",
    "Must be CM Administrator to load a database.\n",
    "Must be CM Administrator to unpack a database.\n",
    "Must be CM Administrator to unprotect a database.\n",
    "Must be CM Administrator to update statistics a database.\n",
    "Must be CM Administrator to prepare to change the admin user.\n",
    "Must be CM Administrator to back up a database.\n",
};
// Ties the table to the enum: Backup is the last enumerator with value 19, so 20 texts are
// required. A driver added without its text stops the build here. The check counts entries and
// can't see two texts in the wrong order, and a driver added after Backup has to be named here
// instead.
static_assert(std::size(kRefusals) == static_cast<std::size_t>(KivdbDriver::Backup) + 1);

// The name must not be empty, since the first character is read at once;
// kivdbut_check_database_name rejects an empty one before it gets here. The characters go through
// unsigned char because the ctype functions are undefined for negative values.
bool plain_name(std::string_view name) {
    unsigned char first = static_cast<unsigned char>(name[0]);
    if (!std::isalpha(first) && first != '_') return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '_') return false;
    return true;
}

// A delimited name stays one name in a statement only when its quotes are
// its first and last characters; white space could not be read back from
// the stored name file.
bool delimited_name(std::string_view name) {
    // Three characters is the shortest delimited name, one between two quotes, so a bare pair of
    // quotes fails. The opening quote is not tested here because the caller chose this function by
    // it.
    if (name.size() < 3 || name.back() != '"') return false;
    for (unsigned char c : name.substr(1, name.size() - 2))
        if (c == '"' || std::isspace(c) || std::iscntrl(c)) return false;
    return true;
}

// A missing record gives nullopt rather than an account with empty fields.
std::optional<KstAdminAccount> router_admin() {
    auto record = prodadm_ReadAdminUserInfo();
    if (!record) return std::nullopt;
    return KstAdminAccount{record->domain, record->user, record->password};
}

}  // namespace

void kivdbut_use_router_admin() {
    kstdbut_set_admin_source(router_admin);
}

std::string kivdbut_admin_name() {
    return prodadm_AdminUserName();
}

bool kivdbut_check_admin_user() {
    message_print(MSG_DEBUG, "Checking admin user.\n");
    return prodadm_CheckAdminUserReported(false);
}

bool kivdbut_admit(KivdbDriver driver) {
    if (kivdbut_check_admin_user()) return true;
    // errno is read straight after the check, before another call can change it. A nonzero value
    // means the check itself failed and has printed why, so the driver's text would mislead.
    if (errno == 0) message_print(MSG_ERROR, "%s", kRefusals[static_cast<int>(driver)]);
    return false;
}

int kivdbut_max_name(std::string_view kind) {
    if (kind == "kestrion") return 18;
    // Any other kind is a programming error, not user input to be reported.
    KIV_ASSERT(kind == "oracle");
    return 14;
}

bool kivdbut_check_database_name(std::string_view path) {
    if (path.empty()) return false;
    std::string name = Path_GetNameLast(path);
    if (name.empty()) {
        message_print(MSG_ERROR, "Path_GetNameLast(%s) returned NULL\n", std::string(path).c_str());
        return false;
    }
    message_print(MSG_DEBUG, "dbname = %s\n", name.c_str());
    // The limit counts the quotes of a delimited name too: with a maximum of 18, at most 16
    // characters fit between them.
    int max = kivdbut_max_name(Kstdbut_server_user());
    if (static_cast<int>(name.size()) > max) {
        message_print(MSG_ERROR,
                      "The database name given, \"%s\", has too many characters.\nThe name for a "
                      "database can have a maximum of %d characters.\n",
                      name.c_str(), max);
        return false;
    }
    // Reading name[0] is in order because an empty last component was turned away above.
    return name[0] == '"' ? delimited_name(name) : plain_name(name);
}

std::optional<std::string> kivdbut_server_or_default(const char* server) {
    // Only a null pointer selects the default; an empty string is returned as it was given.
    if (server) return std::string(server);
    if (auto dflt = Kstdbut_dflt_server()) return dflt->server;
    message_print(MSG_ERROR,
                  "Cannot get default database server.  Please specify /server option.\n");
    return std::nullopt;
}
