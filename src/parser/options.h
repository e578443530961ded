// The command-line parser of the administration tools: a command word is
// looked up in a command table, and the words after it are split into options
// (one prefix character, normally "-" or "/", and an option name) and
// positional arguments.
//
// Command and option names match their table's listed names exactly, letters
// in either case; an abbreviation matches only when the table lists it. A word
// with one leading "/" and a further "/" ("/srv/db1") is always positional.
// Diagnostics go to the console at the error level (MSG_ERROR). The parser
// keeps no state of its own: everything lives in the caller's ParserResult.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One row of a command table.
struct ParserCommand {
    int id;
    // The full name, then every accepted abbreviation, blank-separated:
    // "backup backu back bac ba b".
    const char* names;
};

// One row of an option table.
struct ParserOption {
    // The canonical name, then its aliases, blank-separated: "to t".
    const char* names;
    // True when the option takes the next word as its value; a flag's value is
    // "TRUE".
    bool takes_value;
};

// A table is the whole span; a row whose names is nullptr ends it early, so
// arrays closed by such a row work as well.

enum ParserCode : int {
    PARSER_OK = 9,
    PARSER_BAD_OPTION = 2,  // an unknown option, or one given twice
    PARSER_DELIMITERS = 4,  // a word starting with two or more prefix characters
    PARSER_NO_VALUE = 5,    // an option that takes a value is the last word
    PARSER_NO_MEMORY = 8,
};

// What Parser_parse found. After a failure it holds what came before the
// faulty word; callers treat it as unusable.
struct ParserResult {
    std::span<const ParserOption> options;
    std::vector<std::optional<std::string>> values;  // one per option row, unset when not given
    std::vector<std::string> args;                   // positional arguments in order
    int num_options = 0;
};

// The id of the first command whose names contain word; -1 for none and for
// a null word.
int Parser_find_command(const char* word, std::span<const ParserCommand> commands);

// Splits words into options and positional arguments; prefix holds the
// characters that start an option ("-/"; nullptr: every word is positional).
// A value option takes the next word whatever it looks like. Returns
// PARSER_OK, or stops at the first fault, prints its message and returns its
// code: "Unknown option parsed:  %s\n" or "Error:  %s option is already
// defined\n" (2), "Too many delimiters parsed:  %s\n" (4), "The %s option
// requires a value.\n" (5), or a message about memory (8).
int Parser_parse(std::span<const ParserOption> options, const char* prefix,
                 std::span<const char* const> words, ParserResult& result);

// The value of an option named by any of its names; nullopt when it was not
// given or the table has no such name.
std::optional<std::string> Parser_get_value(std::string_view name, const ParserResult& result);
int Parser_num_args(const ParserResult& result);
int Parser_num_options(const ParserResult& result);
// The n-th positional argument, counting from 1; out of range it prints
// "Argument number %d does not exist\n" and gives nullopt.
std::optional<std::string> Parser_get_arg(int n, const ParserResult& result);

// The index of the first option row whose names contain word; -1 for none
// and for a null word.
int Parser_find_option(const char* word, std::span<const ParserOption> options);
// True when word equals one of the blank-separated names, letters in either
// case.
bool Parser_match_names(std::string_view word, const char* names);
// True for equal characters and for one letter in its two cases.
bool Parser_char_equal(char a, char b);
