// What the administration files of the runtime share inside the library:
// tab-separated row files, a database handle for the tools and CRC-32.
// Not for callers above the runtime.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kst {

void admin_set(std::string* err, std::string text);
std::string admin_lower(std::string_view s);
// True when the text can stand in a row file: no tab, no line end, no NUL.
bool admin_plain_field(std::string_view s);
// A text quoted for a SQL string literal (quotes doubled).
std::string admin_sql_text(std::string_view s);
// <server dir>/<name>.
std::string admin_file(std::string_view server, std::string_view name);

// The rows of a tab-separated file that have at least min_fields fields.
std::vector<std::vector<std::string>> admin_read_rows(const std::string& path, size_t min_fields);
// Replaces the file with the rows (written beside, synced, renamed).
bool admin_write_rows(const std::string& path, const std::vector<std::vector<std::string>>& rows,
                      std::string* err);
// Removes a file; a missing one is no failure.
bool admin_remove(const std::string& path, std::string* err);

// One database file opened for an administration step.
class AdminDb {
public:
    AdminDb(const std::string& path, bool readonly, std::string* err);
    AdminDb(const AdminDb&) = delete;
    AdminDb& operator=(const AdminDb&) = delete;
    ~AdminDb();
    bool ok() const { return db_ != nullptr; }
    sqlite3* get() const { return db_; }
    bool exec(const std::string& sql, std::string* err);
    // The first column of every row of a query; empty on failure.
    std::vector<std::string> column(const std::string& sql);

private:
    sqlite3* db_ = nullptr;
};

// Copies a database consistently into the file at to (created, or its
// content replaced) with the engine's online backup.
bool admin_backup(const std::string& from, const std::string& to, std::string* err);

// CRC-32 (the polynomial of zlib and tar tools) of a file; false when unreadable.
bool admin_file_crc(const std::string& path, std::uint32_t& crc, std::int64_t& size);

}  // namespace kst
