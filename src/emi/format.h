// Message texts: catalogue lookup, argument substitution, the optional
// source-position prefix and the reports of the message machinery's own
// failures, which never go on the stack.
//
// Formatting rules: "%N" is argument N (1-based, at most 25 are used); a
// number of 0 or no digits gives "<BAD ARG>", a negative one "<NEG ARG>", one
// beyond the arguments "<ARG TOOBIG>". A backslash makes the next character
// literal. With FILELINE set in the environment every text begins with
// "file(line): " taken from the print context.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The print context: the source position of the message being printed.
// The file name keeps at most 255 characters.
void emi_set_context(std::string_view file, int line);
const char* emi_cur_file();
void emi_clear_file();
int emi_cur_line();
int* emi_cur_line_ptr();

// The catalogue text of a message with stored "\n" turned into line breaks;
// nullopt when the number has no row or its text is empty.
std::optional<std::string> emi_find_msg(int msgno);
// An upper bound of the length of the substituted text.
std::size_t emi_subst_len(std::string_view text, std::span<const std::string> args);
// The text with its placeholders replaced, after the prefix when FILELINE is set.
std::string emi_subst_args(std::string_view text, std::span<const std::string> args);
// "file(line): " from the print context when FILELINE is set, else empty.
std::string emi_fileline_prefix();

// Writes the prefix, "Internal error: " and the text to standard error.
void emi_internal_error(std::string_view text);
// Writes the text and "\n" to standard error through the default handler of
// severity 1, whatever handler is installed.
void emi_print_raw(std::string_view text);
