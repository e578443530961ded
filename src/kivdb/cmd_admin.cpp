// The kivdb commands of the administrator: shutdown, the preparation of an
// administrator change, and the authentication configuration.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "base/interrupt.h"
#include "base/path.h"
#include "base/product.h"
#include "dbutil/kstrenv.h"
#include "emi/console.h"
#include "kivdb/admin.h"
#include "kivdb/commands.h"
#include "kivdb/pauc.h"
#include "kivdb/shutdown.h"
#include "platform/process.h"

namespace {

void usage_shutdown() {
    message_print(MSG_OUT, "\nusage:  kivdb shutdown <database_path>\n");
}
void usage_pauc() {
    message_print(MSG_OUT,
                  "\nusage:  kivdb prepare_admin_user_change -u user_name -d domain\n          "
                  "    database_path1 database_path2 ...\n");
}
void usage_auth() {
    message_print(MSG_OUT,
                  "\nusage: kivdb auth [-d|-e]\n\n       where\n\n       -d|-database       to "
                  "set Database Authentication configuration.\n       -e|-external       to set "
                  "External Authentication configuration.\n       if no option is provided, it "
                  "will show current configuration.\n\n");
}

// The administrator check of a command: a plain refusal names the
// administrator.
bool admitted(const char* refusal) {
    // A nonzero errno after a false result means the check itself went wrong, and nothing is
    // printed here for that. errno is read right after the call because a library call placed in
    // between could change it. The refusal text serves as the format, so it must hold exactly one
    // %s for the administrator's name.
    if (kivdbut_check_admin_user()) return true;
    if (errno == 0) message_print(MSG_ERROR, refusal, kivdbut_admin_name().c_str());
    return false;
}

}  // namespace

bool kivdb_cmd_shutdown(std::span<const char* const> words) {
    // The empty option table leaves the database path as the one word to take. args[0] below may
    // be read because a parse that is not ok has already returned.
    auto parsed = kivdb_parse(words, {}, true, usage_shutdown, "shutdown", 1, "one argument");
    if (!parsed.ok || Interrupt_occurred()) return false;
    return kivdbsh_shutdown(parsed.result.args[0]);
}

// Checks the administrator before looking at the words, so another user gets the refusal rather
// than the usage. words[0] is the command word, hence the parse from subspan(1).
bool kivdb_cmd_prepare_admin_user_change(std::span<const char* const> words) {
    if (!admitted("Must be user %s to prepare to change the admin user.\n")) return false;
    if (words.size() <= 1) {
        usage_pauc();
        return false;
    }
    static constexpr ParserOption options[] = {{"u user", true}, {"d domain", true}};
    ParserResult r;
    if (Parser_parse(options, "-/", words.subspan(1), r) != PARSER_OK) {
        usage_pauc();
        return false;
    }
    auto user = Parser_get_value("u", r);
    auto domain = Parser_get_value("d", r);
    // Picks the first missing item in the order databases, user, domain, so "-d corp" alone
    // reports the missing database and not the missing user. Passing this test is also what allows
    // user and domain to be dereferenced in the loop.
    const char* missing = r.args.empty() ? "must have at least one database specified"
                          : !user        ? "must have a user name specified"
                          : !domain      ? "must have a domain specified"
                                         : nullptr;
    if (missing) {
        message_print(MSG_ERROR, "kivdb prepare_admin_user_change %s.\n", missing);
        usage_pauc();
        return false;
    }
    bool ok = false;
    // Works through the databases in the order given and stops at the first failure or interrupt.
    // Nothing here undoes those already prepared. With three paths and a failure on the second,
    // the first stays prepared and the third is not tried.
    for (const auto& path : r.args) {
        if (Interrupt_occurred()) return false;
        ok = kivdbpauc_prepare_admin_user_change(path, user->c_str(), domain->c_str());
        if (!ok) break;
    }
    return ok;
}

// Runs a separate program for the configuration and turns its exit status into the result. words
// must hold at least the command word, since subspan(1) below does not check its bound.
bool kivdb_cmd_auth(std::span<const char* const> words) {
    if (words.size() > 2) {
        usage_auth();
        return false;
    }
    static constexpr ParserOption options[] = {{"database d", false}, {"external e", false}};
    ParserResult r;
    if (Parser_parse(options, "-/", words.subspan(1), r) != PARSER_OK) {
        usage_auth();
        return false;
    }
    if (!r.args.empty()) {
        message_print(MSG_ERROR, "kivdb auth takes no argument. %d arguments parsed.\n",
                      Parser_num_args(r));
        usage_auth();
        return false;
    }
    // Wrong usage is reported before this point to any user. The administrator check runs first
    // here, and the interrupt is looked at only once it has passed.
    if (!admitted("Must be user %s to run this command. \n") || Interrupt_occurred()) return false;
    std::string dir = prod_GetDbutilDir().value_or("");
    std::string program = Path_AddName(dir, "kivdb_names_kst");
    if (program.empty()) {
        message_print(MSG_ERROR, "Path_AddName(%s, %s) failed.\n", dir.c_str(), "kivdb_names_kst");
        return false;
    }
    if (!Path_IsFile(program)) {
        message_print(MSG_ERROR, "The file %s does not exist.\n", program.c_str());
        return false;
    }
    bool database = Parser_get_value("database", r).has_value();
    bool external = Parser_get_value("external", r).has_value();
    if (database && external) {
        message_print(MSG_ERROR, "Bad options specified.\n");
        return false;
    }
    // The program gets exactly one switch: "-d" for database, "-e" for external, and "-s" when
    // neither was given, which is the case that shows the current configuration.
    std::vector<std::string> argv{program, database ? "-d" : external ? "-e" : "-s"};
    message_print(MSG_DEBUG, "About to execute command: %s\n", plat_join_command(argv).c_str());
    if (!KstrEnv_SetEnv()) {
        message_print(MSG_ERROR, "Could not set Kestrion environment.");
        return false;
    }
    // Flushes the open output streams so that text buffered here appears ahead of what the started
    // program writes.
    std::fflush(nullptr);
    auto status = plat_run(argv);
    // An empty status means there is no exit code to read, and counts as a failure just like a
    // nonzero one.
    return status && *status == 0;
}
