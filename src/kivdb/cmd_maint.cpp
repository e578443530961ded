// The kivdb commands that create, inspect, protect and remove one database.
#include <cerrno>
#include <string>

#include "base/interrupt.h"
#include "emi/console.h"
#include "kivdb/active.h"
#include "kivdb/admin.h"
#include "kivdb/commands.h"
#include "kivdb/create.h"
#include "kivdb/info.h"
#include "kivdb/protect.h"
#include "kivdb/remove.h"
#include "svc/dbpath.h"

namespace {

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
