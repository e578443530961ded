// The text form in which the dump and load tools move table rows: header
// lines, one block per table, one block per record and one line per field,
// with typed null markers, an escaped form for text and a letter form for
// bytes.
//
//   version %s / platform %s / schemaversion %s     optional headers
//   table %s  ... rs <fields> re ...  tblend %s (%d)
//   i:%s in | f:%s fn | s:%s sn                      integer, float, string
//   tx%d <escaped payload> te | tn                   text (any bytes)
//   bi%d <letter payload> be | bn                    bytes (bn: null or empty)
//   Section START [%s] ... s:%s ... Section END      a list of strings
//
// Text payload: "\" is "\\", a byte below 32 is "\" and the byte plus 32;
// a line feed after every 80 payload bytes and one at the end. Byte
// payload: two letters per byte, "A" plus each half; a line feed after every
// 40 bytes and one at the end.
//
// The writer buffers its output and checks every write: a failed write
// prints "Unable to write, aborting" and ends the program with exit code 1,
// so a dump is never reported whole when it was not written. Progress goes
// to standard error, never into the stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The descriptor the writer writes to (standard output until set).
void dbu_dump_set_output(int fd);
// Writes out what is buffered and, for a file, syncs it; ends the program
// like any failed write.
void dbu_dump_flush();

void dbu_dump_version(std::string_view text);
void dbu_dump_platform(std::string_view text);
void dbu_dump_schemaversion(std::string_view text);
// Starts a table block and resets the record count.
void dbu_dump_table(std::string_view table);
// Ends it with the number of records written since dbu_dump_table.
void dbu_dump_tblend(std::string_view table);
void dbu_dump_rs();
void dbu_dump_re();
void dbu_dump_int(std::optional<std::int64_t> value);
void dbu_dump_float(std::optional<double> value);
// A string line cannot hold a line feed: they are dropped with a warning.
// Columns whose values may hold any byte are written with dbu_dump_text.
void dbu_dump_string(std::optional<std::string_view> value);
void dbu_dump_text(std::optional<std::string_view> value);
// The raw bytes of a value; null and empty both give "bn".
void dbu_dump_binary(std::optional<std::string_view> bytes);
void dbu_dump_section_start(std::optional<std::string_view> name);
void dbu_dump_string_field(std::string_view value);
void dbu_dump_section_end();
// The payload forms alone, each ending with its line feed.
void dbu_dump_hex(std::string_view bytes);
void dbu_dump_escaped(std::string_view bytes);
