// The kivdb commands that create, inspect, protect and remove one database.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/interrupt.h"
#include "base/path.h"
#include "base/product.h"
#include "dbutil/kstrenv.h"
#include "emi/console.h"
#include "kivdb/active.h"
#include "kivdb/admin.h"
#include "kivdb/check.h"
#include "kivdb/commands.h"
#include "kivdb/copy.h"
#include "kivdb/create.h"
#include "kivdb/info.h"
#include "kivdb/protect.h"
#include "kivdb/remove.h"
#include "kivdb/repair.h"
#include "platform/process.h"
#include "svc/dbpath.h"

namespace {

void usage_check() {
    message_print(MSG_OUT,
                  "\nUsage: kivdb check <database_path> [/d|/c] [/fix]\n\n       where\n\n       "
                  "<database_path> specifies the path to the database to be checked.\n       /d "
                  "             only perform database-level checks.\n       /c              "
                  "perform all the checks except database-level checks.\n       /fix            "
                  "automatically fix the problem if possible.\n\n");
}
void usage_copy() {
    message_print(MSG_OUT,
                  "\nusage:  kivdb copy <src_database_path> <dest_database_path*> [/p|/space "
                  "<dbspace>]\n           [/url <server_url>]\n\n       where\n\n       "
                  "<src_database_path>  specifies the path to the source database.\n       "
                  "<dest_database_path> specifies the path to the new database.\n       /p|space "
                  "<dbspace>   specifies the dbspace to be used by the database server.\n       "
                  "/url                 specifies the server url address.\n\n  NOTE:  "
                  "<dest_database_path*> must be a UNC path.\n\n");
}
void usage_clr_binvals() {
    message_print(MSG_OUT, "\nusage:  kivdb clr_binvals <database_path>\n");
}
void usage_repair() {
    message_print(MSG_OUT,
                  "\nusage:  kivdb repair <database_path> /i|/repair_index "
                  "<tablename>|<index>|<\"\"> [/y]\n\tor\n\n        kivdb repair <database_path> "
                  "/t|/repair_table <tablename> [/y]\n");
}
void usage_update_statistics() {
    message_print(MSG_OUT, "\nusage:  kivdb update_statistics <database_name> [/l|/low]\n");
}
void usage_update() {
    message_print(MSG_OUT, "\nusage:  kivdb update <database_path>\n");
}
void usage_create() {
    message_print(MSG_OUT,
                  "\nusage:  kivdb create <database_path*> [/s|/server <servername>] [/p|/space "
                  "<dbspace>]\n                                      [/f|/filelimit "
                  "<namelimit.extensionlimit>|none]\n                                      "
                  "[/e|/empty]\n\n  NOTE:  <database_path*> must be a UNC path.\n\n");
}
void usage_delete() {
    message_print(MSG_OUT, "\nusage:  kivdb delete <database_path> [/y]\n");
}
void usage_drop() {
    message_print(MSG_OUT, "\nusage:  kivdb drop <database_name> [/s|/server server_name] [/y]\n");
}
void usage_info() {
    message_print(MSG_OUT,
                  "\nusage:  kivdb info <database_path> [/k|/keyword <keyword> [/v|/value "
                  "<value>]]\n\n\t where <keyword> is one "
                  "of:\n\t\tversion\n\t\tplatform\n\t\thostname\n\t\torhost\n\t\tdbpath\n\t\t"
                  "database\n\t\tprotect\n\t\tactive\n\t\tfilelimit\n\t\tcase\n\t\tsize\n\t\t"
                  "all\n\t\tserver_url\n\nA /v <value> can only be specified when the keyword "
                  "is case, dbpath, filelimit, hostname, orhost, version, or next_cvid\n");
}
void usage_protect() {
    message_print(MSG_OUT, "\nusage:  kivdb protect <database_path>\n");
}
void usage_refresh() {
    message_print(MSG_OUT, "\nusage:  kivdb refresh <database_path>\n");
}
void usage_unprotect() {
    message_print(MSG_OUT, "\nusage:  kivdb unprotect <database_path>\n");
}

const char* opt(const ParserResult& r, std::string_view name, std::string& keep) {
    auto v = Parser_get_value(name, r);
    if (!v) return nullptr;
    keep = *v;
    return keep.c_str();
}

// The marker commands: no options, one path, a driver and a success text.
bool marker_command(std::span<const char* const> words, void (*usage)(), const char* name,
                    const char* count_text, bool (*driver)(std::string_view), const char* success) {
    auto parsed = kivdb_parse(words, {}, true, usage, name, 1, count_text);
    if (!parsed.ok || Interrupt_occurred()) return false;
    std::string path = parsed.result.args[0];
    if (!driver(path)) return false;
    message_print(MSG_OUT, success, path.c_str());
    return true;
}

// After delete and drop: the given text and a differing recorded DBPATH
// leave the active list.
void unlist(const std::string& given, const std::optional<std::string>& recorded) {
    kivdb_remove_active_database(given);
    if (recorded && *recorded != given) kivdb_remove_active_database(*recorded);
}

}  // namespace

bool kivdb_cmd_check(std::span<const char* const> words) {
    static constexpr ParserOption options[] = {
        {"database d", false}, {"cm c", false}, {"fix", false}};
    auto parsed = kivdb_parse(words, options, false, usage_check, "check", 1, "one argument");
    if (!parsed.ok) return false;
    bool d = Parser_get_value("database", parsed.result).has_value();
    bool c = Parser_get_value("cm", parsed.result).has_value();
    if (d && c) {
        usage_check();
        return false;
    }
    if (d) Env_Set("KIV_NO_REF_CHECK", "TRUE");
    if (c) Env_Set("KIV_NO_DB_CHECK", "TRUE");
    if (Parser_get_value("fix", parsed.result)) Env_Set("KIV_AUTO_FIX", "TRUE");
    if (Interrupt_occurred()) return false;
    return kivdbch_check(parsed.result.args[0], true);
}

bool kivdb_cmd_clr_binvals(std::span<const char* const> words) {
    auto parsed = kivdb_parse(words, {}, true, usage_clr_binvals, "clr_binvals", 1, "one argument");
    if (!parsed.ok || Interrupt_occurred()) return false;
    std::string path = parsed.result.args[0];
    if (!kivdbcl_clr_binvals(path)) return false;
    message_print(MSG_OUT, "Successfully cleared the values in %s.\n", path.c_str());
    return true;
}

bool kivdb_cmd_repair(std::span<const char* const> words) {
    static constexpr ParserOption options[] = {
        {"repair_index i", true}, {"repair_table t", true}, {"y", false}};
    auto parsed = kivdb_parse(words, options, false, usage_repair, "repair", 1, "one argument");
    if (!parsed.ok) return false;
    auto index = Parser_get_value("repair_index", parsed.result);
    auto table = Parser_get_value("repair_table", parsed.result);
    if (index && table) {
        message_print(MSG_ERROR,
                      "kivdb repair cannot have both the repair_index and repair_table options "
                      "specified.\nOnly one of these options is allowed.\n");
        usage_repair();
        return false;
    }
    if (!index && !table) {
        message_print(MSG_ERROR,
                      "kivdb repair command must have repair_index [i] or repair_table [t] "
                      "specified.\n");
        return false;
    }
    if (Interrupt_occurred()) return false;
    return kivdbre_repair(parsed.result.args[0], index ? "repair_index" : "repair_table",
                          index ? *index : *table,
                          Parser_get_value("y", parsed.result).has_value());
}

bool kivdb_cmd_update_statistics(std::span<const char* const> words) {
    static constexpr ParserOption options[] = {{"low l", false}};
    std::string kind = kivdb_dbms_kind();
    if (kind == "oracle") return true;
    if (kind != "kestrion") return false;
    auto parsed = kivdb_parse(words, options, false, usage_update_statistics, "update_statistics",
                              1, "one argument");
    if (!parsed.ok || Interrupt_occurred()) return false;
    return kivdb_upd_statistics(parsed.result.args[0],
                                Parser_get_value("low", parsed.result).has_value());
}

// The schema upgrade tool does the work, in a process of its own.
bool kivdb_cmd_update(std::span<const char* const> words) {
    auto parsed = kivdb_parse(words, {}, true, usage_update, "update", 1, "one argument");
    if (!parsed.ok || Interrupt_occurred()) return false;
    std::string path = parsed.result.args[0];
    std::string program = Path_AddName(prod_GetDbutilDir().value_or(""), "kivdb_update");
    if (!Path_IsExecutable(program)) {
        message_print(MSG_ERROR,
                      "The file %s does not exist.  Cannot continue with the update of database "
                      "%s.\n",
                      program.c_str(), path.c_str());
        return false;
    }
    std::vector<std::string> argv{program, path};
    message_print(MSG_DEBUG, "About to execute command: %s\n", plat_join_command(argv).c_str());
    // The upgrade tool runs the server's tools, which need its environment.
    if (!KstrEnv_SetEnv()) {
        message_print(MSG_ERROR, "Could not set Kestrion environment.");
        return false;
    }
    std::fflush(nullptr);
    auto status = plat_run(argv);
    return status && *status == 0;
}

bool kivdb_cmd_copy(std::span<const char* const> words) {
    static constexpr ParserOption options[] = {{"space p", true}, {"url", true}};
    auto parsed = kivdb_parse(words, options, false, usage_copy, "copy", 2, "two arguments");
    if (!parsed.ok || Interrupt_occurred()) return false;
    std::string source = parsed.result.args[0], dest = parsed.result.args[1], space, url;
    if (!kivdbcp_copy(source, dest, opt(parsed.result, "space", space))) {
        message_print(MSG_ERROR, "The copy of database %s to %s has failed.\n", source.c_str(),
                      dest.c_str());
        return false;
    }
    kivdb_add_active_database(dest, opt(parsed.result, "url", url));
    return true;
}

bool kivdb_cmd_create(std::span<const char* const> words) {
    static constexpr ParserOption options[] = {
        {"filelimit f", true}, {"server s", true}, {"space p", true}, {"empty e", false}};
    auto parsed = kivdb_parse(words, options, false, usage_create, "create", 1, "one argument");
    if (!parsed.ok || Interrupt_occurred()) return false;
    std::string limit, server, space;
    KivdbCreate how;
    how.filelimit = opt(parsed.result, "filelimit", limit);
    how.server = opt(parsed.result, "server", server);
    how.dbspace = opt(parsed.result, "space", space);
    how.empty = Parser_get_value("empty", parsed.result).has_value();
    return kivdbcr_create(parsed.result.args[0], how);
}

bool kivdb_cmd_delete(std::span<const char* const> words) {
    static constexpr ParserOption options[] = {{"y", false}};
    auto parsed = kivdb_parse(words, options, false, usage_delete, "delete", 1, "one argument");
    if (!parsed.ok || Interrupt_occurred()) return false;
    std::string path = parsed.result.args[0];
    auto recorded = dbutils_GetDbPath(path);
    if (!kivdbdl_delete(path, Parser_get_value("y", parsed.result).has_value())) return false;
    unlist(path, recorded);
    return true;
}

bool kivdb_cmd_drop(std::span<const char* const> words) {
    static constexpr ParserOption options[] = {{"server s", true}, {"y", false}};
    auto parsed = kivdb_parse(words, options, false, usage_drop, "drop", 1, "one argument");
    if (!parsed.ok || Interrupt_occurred()) return false;
    std::string name = parsed.result.args[0], server;
    auto recorded = dbutils_GetDbPath(name);
    if (!kivdb_drop(name, opt(parsed.result, "server", server),
                    Parser_get_value("y", parsed.result).has_value()))
        return false;
    unlist(name, recorded);
    return true;
}

bool kivdb_cmd_info(std::span<const char* const> words) {
    static constexpr ParserOption options[] = {{"keyword k", true}, {"value v", true}};
    auto parsed = kivdb_parse(words, options, false, usage_info, "info", 1, "one argument");
    if (!parsed.ok) return false;
    std::string path = parsed.result.args[0];
    auto keyword = Parser_get_value("keyword", parsed.result);
    auto value = Parser_get_value("value", parsed.result);
    if (keyword && *keyword == "server_url") {
        if (!value) return kivdb_get_server_url(path);
        if (!kivdbut_check_admin_user()) {
            if (errno == 0)
                message_print(MSG_ERROR, "Must be user %s to run this command. \n",
                              kivdbut_admin_name().c_str());
            return false;
        }
        return kivdb_set_server_url(path, *value);
    }
    if (Interrupt_occurred()) return false;
    if (keyword && value) return kivdb_info_set(path, *keyword, *value);
    return kivdb_info_get(path, keyword ? keyword->c_str() : nullptr);
}

bool kivdb_cmd_protect(std::span<const char* const> words) {
    return marker_command(words, usage_protect, "protect", "one argument", kivdbpr_protect,
                          "%s successfully protected\n");
}

bool kivdb_cmd_refresh(std::span<const char* const> words) {
    return marker_command(words, usage_refresh, "refresh", "one argument", kivdbref_refresh,
                          "%s successfully refreshed\n");
}

bool kivdb_cmd_unprotect(std::span<const char* const> words) {
    return marker_command(words, usage_unprotect, "unprotect", "one argument", kivdbunpr_unprotect,
                          "%s successfully unprotected\n");
}
