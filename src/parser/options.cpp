/*
 * Splits a command line into option values and positional arguments by means of caller-supplied
 * tables. Parser_parse walks the words in order; take_word handles each one by asking next_token
 * for its kind and then storing it or printing a fault. Every name lookup goes through
 * Parser_match_names, so commands and options compare alike. An option is known by its row index,
 * which is also its index in ParserResult::values, and Parser_get_value relies on that match.
 */
#include "parser/options.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/switches.h"
#include "emi/console.h"

namespace {

// The longest canonical option name; a longer one never matches.
constexpr std::size_t kMaxOptionName = 64;

constexpr const char* kTrue = "TRUE";

// What next_token made of a word. The last three are faults, which take_word turns into a message
// and a return code.
enum Token {
    TOKEN_OPTION,
    TOKEN_ARGUMENT,
    TOKEN_UNKNOWN,
    TOKEN_DELIMITERS,
    TOKEN_NO_VALUE,
};

// The word tokenizer: position is the index of the next word.
struct ParserState {
    // Already cut at the first row without names, so every index here is a real option.
    std::span<const ParserOption> options;
    const char* prefix;
    std::span<const char* const> words;
    std::size_t position = 0;
};

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Only A to Z are folded, whatever the locale; other bytes must match exactly.
char fold(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The canonical name of a row: its first name.
std::string_view canonical(const ParserOption& row) {
    std::string_view names = row.names;
    return names.substr(0, names.find_first_of(" \t"));
}

// Reads the word at the state's position. For an option, row is its table row
// and value its value; a value option moves the position onto its value.
Token next_token(ParserState& state, int* row, const char** value) {
    const char* word = state.words[state.position];
    *value = word;
    // The path test comes before the prefix test, so "/srv/db1" stays positional even when "/"
    // starts an option.
    if (!state.prefix || Switch_IsPathWord(word)) return TOKEN_ARGUMENT;
    std::size_t delimiters = 0;
    while (word[delimiters] && std::strchr(state.prefix, word[delimiters])) ++delimiters;
    if (delimiters == 0) return TOKEN_ARGUMENT;
    if (delimiters > 1) return TOKEN_DELIMITERS;
    *row = Parser_find_option(word + 1, state.options);
    // A lone "-" leaves an empty word, which matches no name, and so ends up as unknown.
    if (*row < 0 || canonical(state.options[*row]).size() > kMaxOptionName) return TOKEN_UNKNOWN;
    if (!state.options[*row].takes_value) {
        *value = kTrue;
        return TOKEN_OPTION;
    }
    // Here row is already set, and take_word uses it to name the option in its message.
    if (state.position + 1 >= state.words.size()) return TOKEN_NO_VALUE;
    *value = state.words[++state.position];
    // The position now stands on the value, and the loop in Parser_parse steps past it: an option
    // at 3 takes word 4, and reading goes on at 5.
    return TOKEN_OPTION;
}

// Takes one word (two for a value option); PARSER_OK to go on.
int take_word(ParserState& state, ParserResult& result) {
    int row = -1;
    const char* value = nullptr;
    const char* word = state.words[state.position];
    switch (next_token(state, &row, &value)) {
        case TOKEN_OPTION: {
            std::string name(canonical(state.options[row]));
            // Aliases share one row, so with names "to t" the words "-to a -t b" fail at "-t". An
            // empty value also counts as given, because the test is on the optional and not on its
            // text.
            if (result.values[row]) {
                message_print(MSG_ERROR, "Error:  %s option is already defined\n", name.c_str());
                return PARSER_BAD_OPTION;
            }
            result.values[row] = value;
            ++result.num_options;
            return PARSER_OK;
        }
        case TOKEN_ARGUMENT:
            result.args.emplace_back(value);
            return PARSER_OK;
        case TOKEN_UNKNOWN:
            message_print(MSG_ERROR, "Unknown option parsed:  %s\n", word);
            return PARSER_BAD_OPTION;
        case TOKEN_DELIMITERS:
            message_print(MSG_ERROR, "Too many delimiters parsed:  %s\n", word);
            return PARSER_DELIMITERS;
        case TOKEN_NO_VALUE:
            message_print(MSG_ERROR, "The %s option requires a value.\n",
                          std::string(canonical(state.options[row])).c_str());
            return PARSER_NO_VALUE;
    }
    return PARSER_OK;
}

// The rows before the first one without names.
template <class Row>
std::span<const Row> rows(std::span<const Row> table) {
    std::size_t n = 0;
    while (n < table.size() && table[n].names) ++n;
    return table.first(n);
}

}  // namespace

int Parser_find_command(const char* word, std::span<const ParserCommand> commands) {
    if (!word) return -1;
    for (const ParserCommand& row : rows(commands))
        if (Parser_match_names(word, row.names)) return row.id;
    return -1;
}

int Parser_parse(std::span<const ParserOption> options, const char* prefix,
                 std::span<const char* const> words, ParserResult& result) {
    ParserState state{rows(options), prefix, words};
    // Whatever an earlier parse left in result is dropped first.
    result = ParserResult{};
    try {
        // Only a view of the table is kept, so the table must outlive the result for
        // Parser_get_value to work.
        result.options = state.options;
        result.values.resize(state.options.size());
        result.args.reserve(words.size());
    } catch (const std::bad_alloc&) {
        message_print(MSG_ERROR, "Out of memory, cannot parse command\n");
        return PARSER_NO_MEMORY;
    }
    try {
        // The strings copied while taking words can still run out of memory despite the reserve
        // above, hence the second handler.
        for (; state.position < words.size(); ++state.position) {
            int code = take_word(state, result);
            if (code != PARSER_OK) return code;
        }
    } catch (const std::bad_alloc&) {
        message_print(MSG_ERROR, "There is not enough memory to parse the command.\n");
        return PARSER_NO_MEMORY;
    }
    return PARSER_OK;
}

std::optional<std::string> Parser_get_value(std::string_view name, const ParserResult& result) {
    std::string word(name);
    int row = Parser_find_option(word.c_str(), result.options);
    // The size test matters after a parse that ran out of memory: options may be set while values
    // is still empty.
    if (row < 0 || static_cast<std::size_t>(row) >= result.values.size()) return std::nullopt;
    return result.values[row];
}

int Parser_num_args(const ParserResult& result) {
    return static_cast<int>(result.args.size());
}

int Parser_num_options(const ParserResult& result) {
    return result.num_options;
}

std::optional<std::string> Parser_get_arg(int n, const ParserResult& result) {
    // Numbers start at 1, so with two arguments 1 and 2 are accepted and 2 reads args[1].
    if (n < 1 || n > Parser_num_args(result)) {
        message_print(MSG_ERROR, "Argument number %d does not exist\n", n);
        return std::nullopt;
    }
    return result.args[n - 1];
}

int Parser_find_option(const char* word, std::span<const ParserOption> options) {
    if (!word) return -1;
    std::span<const ParserOption> table = rows(options);
    for (std::size_t i = 0; i < table.size(); ++i)
        if (Parser_match_names(word, table[i].names)) return static_cast<int>(i);
    return -1;
}

// Cuts names into blank-separated pieces and compares each as a whole: with "to t" the word "T"
// matches the second piece. Pieces are never empty, so an empty word matches nothing.
bool Parser_match_names(std::string_view word, const char* names) {
    if (!names) return false;
    std::string_view rest = names;
    for (;;) {
        std::size_t start = 0;
        while (start < rest.size() && is_blank(rest[start])) ++start;
        if (start == rest.size()) return false;
        std::size_t end = start;
        while (end < rest.size() && !is_blank(rest[end])) ++end;
        std::string_view name = rest.substr(start, end - start);
        // The lengths must be compared first, as std::equal reads as many characters of word as
        // name has.
        if (name.size() == word.size() &&
            std::equal(name.begin(), name.end(), word.begin(), Parser_char_equal))
            return true;
        rest.remove_prefix(end);
    }
}

bool Parser_char_equal(char a, char b) {
    return fold(a) == fold(b);
}
