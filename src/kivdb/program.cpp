// The kivdb program: the command table, the general usage and the dispatch.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/interrupt.h"
#include "base/path.h"
#include "base/product.h"
#include "emi/console.h"
#include "kivdb/admin.h"
#include "kivdb/commands.h"
#include "kivdb/kivdb.h"
#include "kivdb/undo.h"

namespace {

// Id 15 is not used.
constexpr KivdbCommand kCommands[] = {
    {24, "auth au a", "auth", kivdb_cmd_auth, KIVDB_ORACLE},
    {1, "backup backu back bac ba b", "backup", kivdb_cmd_backup, KIVDB_BOTH},
    {2, "check chec che ch", "check", kivdb_cmd_check, KIVDB_BOTH},
    {3, "clr_binvals clr_binval clr_binva clr_binv clr_bin clr_bi clr_b clr_ clr cl", "clr_binvals",
     kivdb_cmd_clr_binvals, KIVDB_BOTH},
    {4, "copy cop co", "copy", kivdb_cmd_copy, KIVDB_BOTH},
    {5, "create creat crea cre cr", "create", kivdb_cmd_create, KIVDB_BOTH},
    {6, "delete", "delete", kivdb_cmd_delete, KIVDB_BOTH},
    {7, "drop", "drop", kivdb_cmd_drop, KIVDB_BOTH},
    {8, "dump dum du", "dump", kivdb_cmd_dump, KIVDB_BOTH},
    {9, "info inf in i", "info", kivdb_cmd_info, KIVDB_BOTH},
    {10, "load loa lo", "load", kivdb_cmd_load, KIVDB_BOTH},
    {11, "pack pac pa", "pack", kivdb_cmd_pack, KIVDB_BOTH},
    {12, "protect protec prote prot pro pr", "protect", kivdb_cmd_protect, KIVDB_BOTH},
    {13, "refresh refres refre refr ref", "refresh", kivdb_cmd_refresh, KIVDB_BOTH},
    {14, "repair repai repa rep re r", "repair", kivdb_cmd_repair, KIVDB_BOTH},
    {16, "shutdown", "shutdown", kivdb_cmd_shutdown, KIVDB_BOTH},
    {17, "unpack unpac unpa", "unpack", kivdb_cmd_unpack, KIVDB_BOTH},
    {18, "unprotect unprotec unprote unprot unpro unpr", "unprotect", kivdb_cmd_unprotect,
     KIVDB_BOTH},
    {19, "update up", "update", kivdb_cmd_update, KIVDB_BOTH},
    {20, "upgrade", "upgrade", nullptr, KIVDB_BOTH, kivdb_cmd_upgrade},
    {21, "update_statistics upds", "update_statistics", kivdb_cmd_update_statistics,
     KIVDB_KESTRION},
    {22, "sa_mdlinst", "sa_mdlinst", kivdb_cmd_sa_mdlinst, KIVDB_BOTH},
    {23, "prepare_admin_user_change prepare pauc", "prepare_admin_user_change",
     kivdb_cmd_prepare_admin_user_change, KIVDB_BOTH},
    {25, "kddump kddum kddu", "kddump", kivdb_cmd_kddump, KIVDB_KESTRION},
    {26, "kdload kdloa kdlo", "kdload", kivdb_cmd_kdload, KIVDB_KESTRION},
    {27, "restore rest res", "restore", kivdb_cmd_restore, KIVDB_BOTH},
};

// Turns the DBMS kind into the bit that the command table's kinds field is tested against. The
// match is exact and case-sensitive, and another spelling gives 0. With 0 the mask test in
// kivdb_find_command fails for every entry, KIVDB_BOTH included, so the kind "Oracle" makes all
// commands unknown.
unsigned kind_bit(std::string_view kind) {
    if (kind == "kestrion") return KIVDB_KESTRION;
    return kind == "oracle" ? KIVDB_ORACLE : 0u;
}

// The usage text is cut where a part depends on the DBMS kind. This piece ends without a newline
// and the following ones begin with one, so the text joins up whether or not the optional pieces
// are printed. Keep that convention when editing a piece.
constexpr const char* kUsage1 =
    "usage:  kivdb <command> <args> [options]\n\n where <command> is one of:\n\n   backup    "
    "database_path /t|/to backup_file [/no_check]\n                           [/no_files] "
    "[/synced_files <synced_file_dir>]";
// Continues the option list of the backup entry that kUsage1 ends with, so it has to be printed
// directly after it.
constexpr const char* kUsage2 =
    "\n                           [/format <platform_dependent|platform_independent>]";
constexpr const char* kUsage3 =
    "\n   check     database_path [/d|/c]\n   clr_binvals  database_path\n   copy      "
    "src_database_path dest_database_path* [/p|/space dbspace]\n   create    database_path* "
    "[/s|/server server_name [/p|/space dbspace]]\n                            [/f|/filelimit "
    "namelimit.extensionlimit|NONE]\n                            [/e|/empty]\n   delete    "
    "database_path  [/y]\n   drop      database_name  [/s|/server server_name] [/y]\n   dump   "
    "   database_path  [/t|/to dumpfile]\n   dump      database_path  [/t|/to -]\n   info      "
    "database_path  [/k|/keyword keyword [/v|/value value]]\n   load      dumpfile       "
    "/t|/to database_path* [/s|/server servername]\n                            [/p|/space "
    "dbspace] [/o|/overwrite] [/n|/nocreate]\n                            [/url server_url]\n  "
    " load      stdin          /t|/to database_path* [/s|/server servername]\n                 "
    "           [/p|/space dbspace] [/o|/overwrite] [/n|/nocreate]\n                           "
    " [/url server_url]";
constexpr const char* kUsage4 =
    "\n   pack      database_path  [/t|/to packfile] [/z level] [/check]\n   protect   "
    "database_path\n   refresh   database_path\n   repair    database_path  /i|/repair_index "
    "tablename|index|\"\" [/y]\n   repair    database_path  /t|/repair_table tablename [/y]\n   "
    "restore   backup_file    [/t|/to database_path*] [/s|/server servername]\n               "
    "             [/o|/overwrite] [/url server_url]\n   restore   backup_file    [-show]\n   "
    "shutdown  database_path\n   unpack    packfile       /t|/to database_path* [/s|/server "
    "servername]\n                            [/p|/space dbspace] [/url server_url]\n   "
    "unprotect database_path\n   update    database_path\n   upgrade   [/f model_file] [/m "
    "model1[,model2,...]] [/w] [/url server_url]\n             database_path1 [database_path2 "
    "...]";
// Goes with the update_statistics entry of kCommands, which is marked KIVDB_KESTRION: a change of
// that entry's kinds needs the matching change in kivdb_usage.
constexpr const char* kUsage5 = "\n   update_statistics      database_path  [/l|/low]";
constexpr const char* kUsage6 =
    "\n   sa_mdlinst    [/f model_file] [/m model1[,model2,...]]\n                 "
    "database_path1 [database_path2 ...]\n   NOTE:  database_paths marked with an asterisk (*) "
    "must be a UNC path.\n\n";

}  // namespace

// The span points at the constant table itself, so it stays valid for the whole run and the caller
// frees nothing.
std::span<const KivdbCommand> kivdb_commands() {
    return kCommands;
}

// Works in two steps: Parser_find_command turns the typed word into an id using the name lists,
// then the entry with that id is looked up and tested against the DBMS kind. nullptr stands both
// for an unknown word and for a command the kind does not offer, so a caller cannot tell the two
// apart.
const KivdbCommand* kivdb_find_command(std::string_view word, std::string_view kind) {
    // A string_view need not end in a NUL, and the parser is given a C string, hence the copy.
    std::string w(word);
    std::vector<ParserCommand> table;
    for (const auto& c : kCommands) table.push_back({c.id, c.names});
    // The id is searched for in kCommands, not used as an index: the table starts with id 24 and
    // leaves out 15, so position and id differ.
    int id = Parser_find_command(w.c_str(), table);
    auto it = std::find_if(std::begin(kCommands), std::end(kCommands),
                           [id](const KivdbCommand& c) { return c.id == id; });
    // The end test has to come first, since the iterator may not be dereferenced there. As an
    // example of the mask, auth is marked KIVDB_ORACLE, so with the kind "kestrion" it yields
    // nullptr just like a misspelt word.
    if (it == std::end(kCommands) || !(it->kinds & kind_bit(kind))) return nullptr;
    // Points into the static table, so the result outlives the local copies made above.
    return &*it;
}

// Looks in three places and takes the first that is there: the environment variable DEFAULT_DBMS,
// the first line of lib/DEFAULT_DBMS under the product's home, then the built-in "kestrion". The
// value is not checked here; a kind that kind_bit does not know shows up later as an unknown
// command. As the file lies under prod_GetHome(), kivdb_run calls this after prod_Init().
std::string kivdb_dbms_kind() {
    std::string kind;
    if (auto env = Env_Get("DEFAULT_DBMS")) {
        kind = *env;
    } else if (std::FILE* f = std::fopen(
                   Path_AddName(Path_AddName(prod_GetHome(), "lib"), "DEFAULT_DBMS").c_str(),
                   "re")) {
        // Holds at most 99 characters and the closing NUL. When nothing can be read, as with an
        // empty file, kind stays empty; the built-in default applies just when the file cannot be
        // opened.
        char line[100] = {};
        if (std::fgets(line, sizeof line, f)) kind = line;
        // kind already owns a copy of the line, so the file can be closed before the line end is
        // trimmed. The trimming takes off newlines and carriage returns and leaves blanks:
        // "oracle\r\n" becomes "oracle", while "oracle " keeps its blank and matches no kind.
        std::fclose(f);
        while (!kind.empty() && (kind.back() == '\n' || kind.back() == '\r')) kind.pop_back();
    } else {
        kind = "kestrion";
    }
    // Gives an environment value the same limit that the line buffer sets for the file: a value of
    // 150 characters is cut to its first 99.
    if (kind.size() > 99) kind.resize(99);
    return kind;
}

// Prints the pieces in their fixed order and leaves out kUsage2 and kUsage5 for a kind other than
// "kestrion". Each piece is passed as an argument to "%s", so a percent sign added to the text
// would be printed as it is.
void kivdb_usage(std::string_view kind) {
    bool kestrion = kind == "kestrion";
    message_print(MSG_OUT, "%s", kUsage1);
    if (kestrion) message_print(MSG_OUT, "%s", kUsage2);
    message_print(MSG_OUT, "%s", kUsage3);
    message_print(MSG_OUT, "%s", kUsage4);
    if (kestrion) message_print(MSG_OUT, "%s", kUsage5);
    message_print(MSG_OUT, "%s", kUsage6);
}

// Common front end for a command's arguments: parses them, checks their number and calls the
// command's own usage function on any failure. ok is set on the last path alone, so a caller tests
// it before using result, which may already be filled when the count was wrong.
KivdbParsed kivdb_parse(std::span<const char* const> words, std::span<const ParserOption> options,
                        bool no_options, void (*usage)(), const char* name, int want_args,
                        const char* count_text) {
    KivdbParsed p;
    // words[0] is the command's own name, so one word means that no argument was given; usage is
    // shown then, whatever want_args says. The test also keeps subspan(1) below within bounds for
    // an empty span.
    if (words.size() <= 1) {
        usage();
        return p;
    }
    // With no_options set, the parser gets an empty option table and no option prefix characters;
    // otherwise both '-' and '/' are passed as prefixes.
    int code = Parser_parse(no_options ? std::span<const ParserOption>() : options,
                            no_options ? nullptr : "-/", words.subspan(1), p.result);
    if (code != PARSER_OK) {
        usage();
        return p;
    }
    // The count must match exactly; too many arguments fail like too few. With want_args 1 and two
    // paths given, the message reports 2 parsed.
    if (Parser_num_args(p.result) != want_args) {
        message_print(MSG_ERROR, "kivdb %s takes %s. %d arguments parsed.\n", name, count_text,
                      Parser_num_args(p.result));
        usage();
        return p;
    }
    p.ok = true;
    return p;
}

// Every command runs in this program on every system: there is no other
// back-end program to hand a command to.
int kivdb_run(int argc, const char* const* argv) {
    // Comes before anything that needs the product's home, such as the DEFAULT_DBMS file read by
    // kivdb_dbms_kind().
    if (!prod_Init()) {
        message_print(MSG_FATAL, "prod_Init() failed.  Check your path.\n");
        return 1;
    }
    message_print(MSG_DEBUG, "Path is %s\n", Env_Get("PATH").value_or("").c_str());
    message_print(MSG_DEBUG, "Setting signal handler for SIGINT to 'kivdb_console_handler'.\n");
    // Installed before the dispatch, so the handler is in place by the time a command starts work.
    // Without it the program stops here and runs no command.
    if (!Interrupt_set_handler(kivdb_console_handler)) {
        message_print(MSG_ERROR, "Could not set interrupt handler.\n");
        return 1;
    }
    kivdbut_use_router_admin();
    // Read once and used for both the usage text and the lookup, so that the two agree on which
    // commands exist.
    std::string kind = kivdb_dbms_kind();
    if (argc < 2) {
        kivdb_usage(kind);
        return 1;
    }
    const KivdbCommand* cmd = kivdb_find_command(argv[1], kind);
    if (!cmd) {
        message_print(MSG_ERROR, "kivdb:  unknown command:  %s\n\n", argv[1]);
        kivdb_usage(kind);
        return 1;
    }
    // The span starts at the command word, not at the program name: "kivdb pack /db" gives
    // {"pack", "/db"}. kivdb_parse relies on this when it skips the first word.
    std::span<const char* const> words(argv + 1, static_cast<std::size_t>(argc - 1));
    // Tested before handler is used, because an entry such as upgrade has a null handler. Its
    // return value becomes the exit status directly, while the other handlers return a bool that
    // is mapped to 0 or 1.
    if (cmd->exit_handler) return cmd->exit_handler(words);
    // backup alone gets the whole command line, to run it again.
    if (cmd->handler == kivdb_cmd_backup)
        return kivdb_cmd_backup(std::span<const char* const>(argv, static_cast<std::size_t>(argc)))
                   ? 0
                   : 1;
    return cmd->handler(words) ? 0 : 1;
}
