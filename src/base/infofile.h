// The info files of a database directory (db/DBINFO, db/dbmode.inf, and a
// backup's BKINFO): 8-bit text, one KEY=value entry a line, LF or CR LF line
// ends. Every reader of them goes through here, so a CR, a long line or a
// blank means the same to each.
//
// Lines and words have no length limit; a CR that ends a line is dropped and
// is a blank between words. A lookup reads on from the file's current
// position and leaves it after the entry it found (or at the end): whether
// to rewind first is the caller's rule. Which entry a key finds:
//
//   rule    entry                                       value
//   Word    a blank-delimited word beginning KEY "="    the rest of the word
//   Line    a line beginning KEY "=" (leading blanks    the rest of the line,
//           skipped)                                    blanks included
//   Prefix  a line, trimmed at both ends, beginning     the text after the
//           KEY; one without "=" ends the lookup        line's first "="
//
// Word is the files' own format: a key that is a prefix of another does not
// match it. Line lets a value (a database path) hold blanks. Prefix is the
// engine's mode-file rule, where a key matches any key it begins.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

enum class InfoRule { Word, Line, Prefix };

// The next line from the current position without its line end; false at
// the end of the file.
bool InfoFile_ReadLine(std::FILE* file, std::string& line);
// The value of key on one line under the Line rule; nullopt when the line
// is not key's.
std::optional<std::string> InfoFile_LineValue(std::string_view line, std::string_view key);
// The value of key under the rule, looked for from the current position;
// nullopt when no entry to the end of the file is key's.
std::optional<std::string> InfoFile_Value(std::FILE* file, std::string_view key,
                                          InfoRule rule = InfoRule::Word);
// The value of key in the file at path, read from its start; nullopt when
// the file can't be opened (errno set) or holds no entry for key.
std::optional<std::string> InfoFile_Get(const std::string& path, std::string_view key,
                                        InfoRule rule = InfoRule::Word);

// A DBPATH value names the database path with or without its "/db". Only a
// value longer than three characters counts as ending with "/db", so "/db"
// itself is a database path.
// The database's "db" directory: "/db" appended unless the value ends with it.
std::string InfoFile_DbDir(std::string dbpath_value);
// The database path: a trailing "/db" removed.
std::string InfoFile_DbPath(std::string dbpath_value);
