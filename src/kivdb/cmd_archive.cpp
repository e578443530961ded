// The kivdb commands that move a database into and out of archives and
// dumps: backup, restore, pack, unpack, dump and load.
#include <optional>
#include <string>

#include <cstdlib>
#include "base/env.h"
#include "base/interrupt.h"
#include "base/security.h"
#include "emi/console.h"
#include "kivdb/active.h"
#include "kivdb/backup.h"
#include "kivdb/commands.h"
#include "kivdb/dumpload.h"
#include "kivdb/pack.h"
#include "kivdb/runas.h"

namespace {

void usage_backup() {
    message_print(MSG_OUT,
                  "\nusage:  kivdb backup <database_path> /t|/to <backup_file>\n              "
                  "                       [/no_check] \n                                     "
                  "[/no_files]\n                                     [/synced_files "
                  "<synced_file_dir>]\n                                     [/format "
                  "<platform_dependent|platform_independent>]\n");
}

void usage_restore() {
    message_print(MSG_OUT,
                  "\nusage:  kivdb restore <backup_file> [/t|/to <database_path*>] [/s|/server "
                  "<servername>]\n           [/o|/overwrite] [/url <server_url>]\n\n        kivdb "
                  "restore <backup_file> [/show]\n\n  NOTE:  <database_path*> must be a UNC "
                  "path.\n\n");
}

void usage_pack() {
    message_print(MSG_OUT,
                  "\nusage:  kivdb pack <database_path> [/t|/to <packfile>]\n [/check]\n [/z "
                  "<level>]\n\n        where\n\n        /z <level>    specifies the compress "
                  "level from 1 to 9, default is 6,\n                      9 is the best for "
                  "space but slow,\n                      1 is the fastest but bigger space "
                  "needed.\n");
}

void usage_unpack() {
    message_print(MSG_OUT,
                  "\nusage:  kivdb unpack <packfile> /t|/to <database_path*> [/s|/server "
                  "<servername>]\n           [/p|/space <dbspace>] [/url <server_url>]\n\n  "
                  "NOTE:  <database_path*> must be a UNC path.\n\n");
}

void usage_dump() {
    message_print(MSG_OUT,
                  "\nusage:  kivdb dump <database_path> [/t|/to <dumpfile>]\n\tor\n\n        "
                  "kivdb dump <database_path> [/t|/to -]\n");
}

void usage_load() {
    message_print(
        MSG_OUT,
        "\nusage:  kivdb load <dumpfile> /t|/to <database_path*> [/s|/server <servername>]\n     "
        "                [/p|/space <dbspace>] [/o|/overwrite] [/n|/nocreate]\n                  "
        "   [/url <server_url>]\n\tor\n\n        kivdb load stdin      /t|/to <database_path*> "
        "[/s|/server <servername>]\n                     [/p|/space <dbspace>] [/o|/overwrite] "
        "[/n|/nocreate]\n                     [/url <server_url>]\n\n  NOTE:  <database_path*> "
        "must be a UNC path.\n\n");
}

void usage_kddump() {
    message_print(MSG_OUT,
                  "\nusage:  kivdb kddump <database_path> [/t|/to <dumpfile>]\n\tor\n\n        "
                  "kivdb kddump <database_path>");
}

void usage_kdload() {
    message_print(MSG_OUT,
                  "\nusage:  kivdb kdload <dumpfile> /t|/to <database_path*> [/s|/server "
                  "<servername>]\n                     [/p|/space <dbspace>] [/o|/overwrite]\n  "
                  "                   [/url <server_url>]\n\tor\n\n\n  NOTE:  <database_path*> "
                  "must be a UNC path.\n\n");
}

// Tests that an option was given at all; the value itself is dropped. This suits the options
// declared with false in the tables, which take no value.
bool flag(const ParserResult& r, std::string_view name) {
    return Parser_get_value(name, r).has_value();
}

// The words of unpack and load, which read from a file or, given "-", from
// standard input: then their messages go to standard error and positional
// words are not counted. Both need /to; false after the usage or a message.
struct SourceWords {
    // Kept whole so that callers can still ask for flags such as overwrite after the common
    // options have been taken out.
    KivdbParsed parsed;
    std::string file;
    // These strings own the text that unpack and load hand on as plain pointers, so the struct has
    // to outlive the call that uses them. An empty optional means the option was not given.
    std::optional<std::string> to, server, space, url;
};

// Shared front end of unpack and load. A true result promises that out.to holds a value, which
// lets the callers dereference it untested. The usage function and the command name are passed in
// so that messages fit the calling command.
bool parse_source(std::span<const char* const> words, std::span<const ParserOption> table,
                  void (*usage)(), const char* command, SourceWords& out) {
    if (words.size() <= 1) {
        usage();
        return false;
    }
    bool from_stdin = std::string_view(words[1]) == "-";
    if (from_stdin) {
        // The sink is changed before the parse, so that a usage text caused by bad options already
        // goes through it. subspan(2) skips the command word and the "-". This branch does not set
        // out.parsed.ok, so callers go by the return value instead.
        message_set_output(kivdb_stderr_message_sink);
        Env_Set("KIV_STDIN", "TRUE");
        if (Parser_parse(table, "-/", words.subspan(2), out.parsed.result) != PARSER_OK) {
            usage();
            return false;
        }
    } else {
        // Here the full word list is handed over, and exactly one positional word is asked for.
        // That is what makes args[0] valid further down.
        out.parsed = kivdb_parse(words, table, false, usage, command, 1, "one argument");
        if (!out.parsed.ok) return false;
    }
    const ParserResult& r = out.parsed.result;
    out.file = from_stdin ? std::string("-") : std::string(r.args[0]);
    out.to = Parser_get_value("to", r);
    out.server = Parser_get_value("server", r);
    out.space = Parser_get_value("space", r);
    out.url = Parser_get_value("url", r);
    if (!out.to) {
        message_print(MSG_ERROR, "kivdb %s must have a database path specified.\n", command);
        usage();
        return false;
    }
    if (Interrupt_occurred()) return false;
    // The user option is in the caller's table for this database kind alone. It travels through
    // the environment and not through the option structures, so it must be set before the caller
    // starts its unpack or load.
    if (kivdb_dbms_kind() == "oracle")
        if (auto user = Parser_get_value("user", r)) Env_Set("KIV_ORA_USER", *user);
    return true;
}

}  // namespace

// Unlike the other commands here, this one receives the words with one more in front of the
// command word. The full list is needed for kivdb_run_as_admin, so the first word is dropped only
// after that branch.
bool kivdb_cmd_backup(std::span<const char* const> argv) {
    // The system account does not back up itself: the administrator does.
    if (OS_IsSystemAccount()) return kivdb_run_as_admin(argv);
    auto words = argv.subspan(1);
    // The order matters: format stands last so that first(4) can cut it off for other database
    // kinds, leaving no_check, no_files, to and synced_files. A new option meant for every kind
    // goes before format, and the count 4 must then grow with it.
    static constexpr ParserOption kestrion[] = {{"no_check", false},
                                                {"no_files", false},
                                                {"to t", true},
                                                {"synced_files", true},
                                                {"format", true}};
    std::span<const ParserOption> options(kestrion);
    if (kivdb_dbms_kind() != "kestrion") options = options.first(4);
    auto parsed = kivdb_parse(words, options, false, usage_backup, "backup", 1, "one argument");
    if (!parsed.ok) return false;
    std::string path = parsed.result.args[0];
    auto to = Parser_get_value("to", parsed.result);
    auto synced = Parser_get_value("synced_files", parsed.result);
    auto format = Parser_get_value("format", parsed.result);
    // The structure holds pointers into synced and format, so both must stay alive until
    // kivdbba_backup returns. A null pointer stands for an option that was not given.
    KivdbBackup how;
    how.no_check = flag(parsed.result, "no_check");
    how.no_files = flag(parsed.result, "no_files");
    how.synced = synced ? synced->c_str() : nullptr;
    how.format = format ? format->c_str() : nullptr;
    if (path.empty()) {
        message_print(MSG_ERROR, "kivdb backup must have a database path specified.\n");
        usage_backup();
        return false;
    }
    // Leaving the files out and naming a directory of synced files contradict each other, so the
    // pair is refused before any work starts.
    if (how.no_files && how.synced) {
        message_print(MSG_ERROR, "Can not combine /no_files and /synced_files options.\n");
        usage_backup();
        return false;
    }
    if (!to) {
        message_print(MSG_ERROR, "kivdb backup must have a backup file specified.\n");
        usage_backup();
        return false;
    }
    if (Interrupt_occurred()) return false;
    if (!kivdbba_backup(path, *to, how)) {
        message_print(MSG_ERROR, "The backup of database %s has failed.\n", path.c_str());
        return false;
    }
    return true;
}

// Restores first and registers the database afterwards. Once kivdb_restore has succeeded the
// result is true, whatever happens during registration.
bool kivdb_cmd_restore(std::span<const char* const> words) {
    // The user option is last so that first(5) removes it when the database kind is not oracle. An
    // option added after it would be lost there too.
    static constexpr ParserOption options[] = {{"to t", true},     {"show", false},
                                               {"server s", true}, {"overwrite o", false},
                                               {"url", true},      {"user u", true}};
    std::span<const ParserOption> table(options);
    bool oracle = kivdb_dbms_kind() == "oracle";
    if (!oracle) table = table.first(5);
    auto parsed = kivdb_parse(words, table, false, usage_restore, "restore", 1, "one argument");
    if (!parsed.ok) return false;
    std::string file = parsed.result.args[0];
    auto to = Parser_get_value("to", parsed.result);
    auto server = Parser_get_value("server", parsed.result);
    auto url = Parser_get_value("url", parsed.result);
    if (file.empty()) {
        message_print(MSG_ERROR, "kivdb restore must have a backup file specified.\n");
        usage_restore();
        return false;
    }
    if (Interrupt_occurred()) return false;
    // Set ahead of kivdb_restore, because the user is passed through the environment and has no
    // field in the structure below.
    if (oracle)
        if (auto user = Parser_get_value("user", parsed.result)) Env_Set("KIV_ORA_USER", *user);
    KivdbRestore how;
    // Null means that no target path was given, which is allowed here, unlike in unpack and load.
    // The pointers refer to the local strings to and server, which live to the end of the method.
    how.to = to ? to->c_str() : nullptr;
    how.server = server ? server->c_str() : nullptr;
    how.overwrite = flag(parsed.result, "overwrite");
    how.show = flag(parsed.result, "show");
    if (!kivdb_restore(file, how)) return false;
    // With show there is no registration, so the path lookup and its warnings are skipped.
    if (how.show) return true;
    // Registration problems are a warning only: the database is restored.
    std::string path;
    // The path to register is the one given with /to, or else the value of BK_DBPATH. If neither
    // exists, path stays empty: an error and then the warning below are printed, and the command
    // still returns true.
    if (to) {
        path = *to;
    } else if (auto p = Env_Get("BK_DBPATH")) {
        path = *p;
    } else {
        message_print(MSG_ERROR, "environment variable BK_DBPATH is not set.\n");
    }
    message_print(MSG_DEBUG, "Register %s\n", path.c_str());
    if (!path.empty())
        kivdb_add_active_database(path, url ? url->c_str() : nullptr);
    else
        message_print(MSG_WARNING,
                      "Failed to add the database to the active database list. Use the admin "
                      "interface on the server to add this database to the active database "
                      "list.\n");
    return true;
}

// Stands in for the default output while standard output carries the data of an archive or dump.
// Only MSG_OUT changes its type, to MSG_PLAIN; errors, warnings and debug texts pass through with
// the type they came with.
void kivdb_stderr_message_sink(const char* text, int type) {
    message_default_output(text, type == MSG_OUT ? MSG_PLAIN : type);
}

// Checks the compress level before anything is read or written, then leaves the work to
// kivdbpa_pack and adds a message naming the database if that fails.
bool kivdb_cmd_pack(std::span<const char* const> words) {
    static constexpr ParserOption options[] = {{"check", false}, {"to t", true}, {"z", true}};
    auto parsed = kivdb_parse(words, options, false, usage_pack, "pack", 1, "one argument");
    if (!parsed.ok) return false;
    std::string path = parsed.result.args[0];
    int level = 6;
    if (auto z = Parser_get_value("z", parsed.result)) {
        // atoi gives 0 for text that does not start with a number, so "/z abc" fails the range
        // test just as "/z 0" and "/z 10" do. Without /z the level stays 6.
        level = std::atoi(z->c_str());
        if (level < 1 || level > 9) {
            message_print(MSG_ERROR, "compress level should be in the range of 1 to 9.\n");
            usage_pack();
            return false;
        }
    }
    if (Interrupt_occurred()) return false;
    // A missing /to becomes an empty name and is passed on as such; it is not an error for this
    // command.
    std::string to = Parser_get_value("to", parsed.result).value_or("");
    // With "-" the packed data goes to standard output, so messages must be moved away before
    // kivdbpa_pack starts, or they would end up inside the data.
    if (to == "-") message_set_output(kivdb_stderr_message_sink);
    if (!kivdbpa_pack(path, to, level, flag(parsed.result, "check"))) {
        message_print(MSG_ERROR, "The pack of database %s has failed.\n", path.c_str());
        return false;
    }
    return true;
}

// Leaves the words to parse_source, unpacks, and registers the database only after success. The
// outcome of the registration does not affect the result.
bool kivdb_cmd_unpack(std::span<const char* const> words) {
    static constexpr ParserOption options[] = {{"to t", true},    {"server s", true},
                                               {"space p", true}, {"overwrite o", false},
                                               {"url", true},     {"user u", true}};
    std::span<const ParserOption> table(options);
    bool oracle = kivdb_dbms_kind() == "oracle";
    // Five of the six entries remain for other database kinds; the dropped one is user, which is
    // why it has to stay last.
    if (!oracle) table = table.first(5);
    SourceWords w;
    if (!parse_source(words, table, usage_unpack, "unpack", w)) return false;
    // The pointers set below refer to strings inside w, which therefore has to live until the
    // unpack is done.
    KivdbUnpack how;
    how.server = w.server ? w.server->c_str() : nullptr;
    how.dbspace = w.space ? w.space->c_str() : nullptr;
    how.overwrite = flag(w.parsed.result, "overwrite");
    if (!kivdbunp_unpack(w.file, *w.to, how)) return false;
    kivdb_add_active_database(*w.to, w.url ? w.url->c_str() : nullptr);
    return true;
}

// An interrupt seen after the parse ends the command before the dump begins. As in pack, /to may
// be left out, and the target name is then empty.
bool kivdb_cmd_dump(std::span<const char* const> words) {
    static constexpr ParserOption options[] = {{"to t", true}};
    auto parsed = kivdb_parse(words, options, false, usage_dump, "dump", 1, "one argument");
    if (!parsed.ok || Interrupt_occurred()) return false;
    std::string path = parsed.result.args[0];
    std::string to = Parser_get_value("to", parsed.result).value_or("");
    // Has to come before kivdb_dump, so that its messages do not mix with a dump written to
    // standard output.
    if (to == "-") message_set_output(kivdb_stderr_message_sink);
    if (!kivdb_dump(path, to)) {
        message_print(MSG_ERROR, "The dump of database %s has failed.\n", path.c_str());
        return false;
    }
    return true;
}

// Follows the same path as unpack: shared parsing, the load itself, then registration. nocreate is
// the one flag it takes that unpack does not.
bool kivdb_cmd_load(std::span<const char* const> words) {
    static constexpr ParserOption options[] = {
        {"to t", true},        {"server s", true}, {"space p", true}, {"overwrite o", false},
        {"nocreate n", false}, {"url", true},      {"user u", true}};
    std::span<const ParserOption> table(options);
    bool oracle = kivdb_dbms_kind() == "oracle";
    // This table has seven entries, so the cut is first(6) here and not the first(5) of restore
    // and unpack. Adding an option means adjusting the count along with it.
    if (!oracle) table = table.first(6);
    SourceWords w;
    if (!parse_source(words, table, usage_load, "load", w)) return false;
    KivdbLoad how;
    how.server = w.server ? w.server->c_str() : nullptr;
    how.dbspace = w.space ? w.space->c_str() : nullptr;
    // parse_source does not pick out the flags, so they are read from the parsed words it left in
    // w.
    how.overwrite = flag(w.parsed.result, "overwrite");
    how.nocreate = flag(w.parsed.result, "nocreate");
    if (!kivdb_load(w.file, *w.to, how)) return false;
    // Reached only after a successful load, so a failed one does not put its path on the active
    // list. A null url tells that /url was not given.
    kivdb_add_active_database(*w.to, w.url ? w.url->c_str() : nullptr);
    return true;
}

// Differs from dump in two ways: it refuses standard output as the target, and it passes true as
// the last argument of kivdb_dump.
bool kivdb_cmd_kddump(std::span<const char* const> words) {
    static constexpr ParserOption options[] = {{"to t", true}};
    auto parsed = kivdb_parse(words, options, false, usage_kddump, "kddump", 1, "one argument");
    if (!parsed.ok || Interrupt_occurred()) return false;
    std::string path = parsed.result.args[0];
    std::string to = Parser_get_value("to", parsed.result).value_or("");
    // Because "-" is turned away here, the message sink is not switched as it is in dump. An
    // absent /to gives an empty name and passes this test.
    if (to == "-") {
        message_print(MSG_ERROR, "Do not support kddump to '-'.\n");
        usage_kddump();
        return false;
    }
    if (!kivdb_dump(path, to, true)) {
        message_print(MSG_ERROR, "The dump of database %s has failed.\n", path.c_str());
        return false;
    }
    return true;
}

// Parses its own words instead of calling parse_source, which would accept "-" as standard input.
// The table has no user entry, so this command does not set KIV_ORA_USER.
bool kivdb_cmd_kdload(std::span<const char* const> words) {
    static constexpr ParserOption options[] = {{"to t", true},
                                               {"server s", true},
                                               {"space p", true},
                                               {"overwrite o", false},
                                               {"url", true}};
    auto parsed = kivdb_parse(words, options, false, usage_kdload, "load", 1, "one argument");
    if (!parsed.ok) return false;
    std::string file = parsed.result.args[0];
    auto to = Parser_get_value("to", parsed.result);
    auto server = Parser_get_value("server", parsed.result);
    auto space = Parser_get_value("space", parsed.result);
    auto url = Parser_get_value("url", parsed.result);
    // The dereferences of to further down depend on this test. It comes before the test of the
    // source name, so when both are wrong the missing database path is what gets reported.
    if (!to) {
        message_print(MSG_ERROR, "kivdb load must have a database path specified.\n");
        usage_kdload();
        return false;
    }
    // Both spellings of standard input are refused before the load starts, so kivdb_load is given
    // some other name as its source.
    if (file == "-" || file == "stdin") {
        message_print(MSG_ERROR, "Do not support kdload from '-' or 'stdin'.\n");
        usage_kdload();
        return false;
    }
    if (Interrupt_occurred()) return false;
    KivdbLoad how;
    how.server = server ? server->c_str() : nullptr;
    how.dbspace = space ? space->c_str() : nullptr;
    how.overwrite = flag(parsed.result, "overwrite");
    // This field is what sets the call apart from the one in load, which goes to the same
    // kivdb_load without setting it.
    how.load_tool = true;
    if (!kivdb_load(file, *to, how)) return false;
    kivdb_add_active_database(*to, url ? url->c_str() : nullptr);
    return true;
}
