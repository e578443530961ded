// The information of a database: the KEY=value lines of db/DBINFO and
// db/dbmode.inf, and the values computed from the directory and the server
// (protection, activity, size, schema version, accelerated attributes).
//
// Info files are read and written line by line: a value is the rest of its
// line, blanks included (InfoRule::Line), and a value with a line end is
// refused. A file is
// replaced by writing beside it and renaming, never removed first.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dbutil/dbu.h"
#include "parser/options.h"

enum InfoKeyword : int {
    INFO_VERSION = 0,
    INFO_PLATFORM = 1,
    INFO_HOSTNAME = 2,
    INFO_DBPATH = 3,
    INFO_DATABASE = 4,
    INFO_PROTECT = 5,
    INFO_ACTIVE = 6,
    INFO_FILELIMIT = 7,
    INFO_CASE = 8,
    INFO_SIZE = 9,
    INFO_SCHEMA = 10,
    INFO_ORHOST = 11,
    INFO_ACCELERATED = 12,
    INFO_COUNT = 13,
};

// A file-backed keyword: its key and the file of the db directory.
struct InfoKeywordRow {
    int number;
    const char* key;
    const char* file;
};
// The row of a file-backed keyword (SCHEMA included), nullptr for others.
const InfoKeywordRow* kivdb_info_keyword(int number);
// The name a keyword is shown under ("VERSION" ...).
const char* kivdb_info_name(int number);

// The answer given to a caller who is not the administrator.
inline constexpr const char* INFO_NEED_ADMIN =
    "unknown (Need to be admin user to get this information)";

// The value of key in an open info file: the rest of the first line that
// begins with key and "=", looked for from the current position and then
// once more from the start; nullopt when absent ("Cannot open database info
// file" for a null file).
std::optional<std::string> kivdb_info_read_value(std::FILE* file, std::string_view key);
// One keyword of a database into value; false after an error message. Size
// bounds the ACCELERATED list. SIZE leaves value as it was when the server
// can't be reached.
bool kivdb_info(std::string_view dbpath, int keyword, std::string& value, std::size_t size = 1025);
// True when the database at dbpath was made by this release on this
// platform, with its kind ("kestrion", ...) in kind; false after the message.
bool kivdb_readable_here(const std::string& dbpath, std::string& kind);
// Opens the database of a path shared; false after a message.
bool kivdb_info_open_database(std::string_view dbpath);
// The info command without a value: every keyword, or one.
bool kivdb_info_get(std::string_view dbpath, const char* keyword);
// The info command with a value.
bool kivdb_info_set(std::string_view dbpath, std::string_view keyword, std::string_view value);
// Sets key to value in an info file, appending the line when the key is
// missing; FILELIMIT NONE removes the line.
bool kivdb_info_set_dbmode(const std::string& file, std::string_view key, std::string_view value);
// Writes an info file afresh with the given lines (each without its line
// end), secured; false after a message.
bool kivdb_info_write_file(const std::string& file, std::span<const std::string> lines);

// Whether the database is in use, through its stored name.
DbuActive Kstdbin_is_active(std::string_view dbpath);
// The database's pages (0 after a message).
std::int64_t Kstdbin_size(std::string_view dbpath);
// Control row 1 (key VERSION) or 2 (DBPATH) set to value.
bool Kstdbin_set_version_path(std::string_view dbpath, std::string_view key,
                              std::string_view value);
// The id the next version is given.
bool Kstdbin_set_next_cvid(std::string_view dbpath, int next);

// The text as one SQL string literal, quotes doubled.
std::string kivdb_sql_literal(std::string_view text);
// True when the text holds a line end.
bool kivdb_has_line_end(std::string_view text);
