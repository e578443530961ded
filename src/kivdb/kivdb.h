// The database administration program: the database product kind, the
// command table, and the conventions every command handler shares.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "parser/options.h"

// The database product kinds a command may be offered for.
enum KivdbKinds : unsigned {
    KIVDB_KESTRION = 1,
    KIVDB_ORACLE = 2,
    KIVDB_BOTH = KIVDB_KESTRION | KIVDB_ORACLE,
};

// A handler gets the words from the command word on (word 0 is the command
// itself) and returns true for success.
using KivdbHandler = bool (*)(std::span<const char* const> words);
// A handler whose result is the program's exit code.
using KivdbExitHandler = int (*)(std::span<const char* const> words);

struct KivdbCommand {
    int id;
    const char* names;     // the name, then every accepted abbreviation
    const char* name;      // the name alone, for messages
    KivdbHandler handler;  // exit code 0 for true, 1 for false
    unsigned kinds;
    KivdbExitHandler exit_handler = nullptr;  // in place of handler
};

// Every command in table order.
std::span<const KivdbCommand> kivdb_commands();
// The command a word names that the kind offers; nullptr when none.
const KivdbCommand* kivdb_find_command(std::string_view word, std::string_view kind);

// The database product kind: DEFAULT_DBMS, else the first line of
// lib/DEFAULT_DBMS in the product home, else "kestrion"; at most 99 characters.
std::string kivdb_dbms_kind();
// Prints the general usage for the kind.
void kivdb_usage(std::string_view kind);
// Runs one command line (the program's name first) and gives the exit code.
int kivdb_run(int argc, const char* const* argv);

// What a handler parsed, or why it stopped: the parse result is valid only
// when ok is set.
struct KivdbParsed {
    bool ok = false;
    ParserResult result;
};
// The shared start of a handler: the usage when only the command word was
// given; the parse of the words after it (options: nullptr for a command
// without options, which takes every word as an argument); the parser's
// message and the usage on a parse error; then the argument count check
// ("kivdb <name> takes <count_text>. %d arguments parsed.\n" and the usage).
KivdbParsed kivdb_parse(std::span<const char* const> words, std::span<const ParserOption> options,
                        bool no_options, void (*usage)(), const char* name, int want_args,
                        const char* count_text);
