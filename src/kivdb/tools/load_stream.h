// The reader of the dump text form (dump_stream.h). It reads a descriptor
// through its own buffer, skips carriage returns, and has no recovery: any
// deviation from the form, a value longer than the caller allows, a record
// count that differs from its table end line, or an input that ends early
// prints "Illegal data in input stream, aborting" and ends the program with
// exit code 1, so a damaged or cut stream is never taken for a whole one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrion/sqlrt.h"

// The longest line value, and the longest text or byte value the reader
// accepts unless a caller says otherwise: what a database can hold.
inline constexpr std::size_t kLoadMaxLine = 4096;
inline constexpr std::size_t kLoadMaxValue = SQLRT_MAX_VALUE;

// The descriptor the reader reads (standard input until set); forgets what
// was buffered.
void dbu_load_set_input(int fd);
// The next character, carriage returns skipped; -1 at the end of the input.
int dbu_load_getc();
void dbu_load_ungetc(int c);
void dbu_load_expect(char c);
void dbu_load_expect_str(std::string_view text);
// Ends the program with the reader's one message.
[[noreturn]] void dbu_load_fail();

// The rest of the line when the next characters are the key and the
// separator; otherwise nothing is consumed and the answer is nullopt.
std::optional<std::string> dbu_load_header(std::string_view key, char separator);
std::optional<std::string> dbu_load_version();
std::optional<std::string> dbu_load_platform();
std::optional<std::string> dbu_load_schemaversion();
// The name of the next table block, nullopt when the next line is not
// "table ...". Resets the record count.
std::optional<std::string> dbu_load_next_table();
void dbu_load_table(std::string_view table);
// Reads "tblend <table> (<n>)" and checks n against the records read.
void dbu_load_tblend(std::string_view table);
// True after "rs"; false, consuming nothing, at the table end line.
bool dbu_load_rs();
void dbu_load_re();
// 0 for the null form of the type letter; 1 with the value; -1 when the
// value was longer than max (its first max characters kept, the rest of the
// line dropped).
int dbu_load_field(char type, std::string& value, std::size_t max = kLoadMaxLine);
std::optional<std::int64_t> dbu_load_int();
std::optional<double> dbu_load_float();
// A string longer than max is illegal data.
std::optional<std::string> dbu_load_string(std::size_t max = kLoadMaxLine);
std::optional<std::string> dbu_load_text(std::size_t max = kLoadMaxValue);
// nullopt for "bn".
std::optional<std::string> dbu_load_binary(std::size_t max = kLoadMaxValue);
void dbu_load_section_start(std::optional<std::string_view> name);
// The next string of a section; nullopt after its "Section END" line.
std::optional<std::string> dbu_load_string_or_end(std::size_t max = kLoadMaxLine);
// True when nothing but the end of the input follows.
bool dbu_load_at_end();
