// Whole-database reads and copies for the dump and unload tools: one
// consistent snapshot of the open database read table by table without
// holding its rows in memory, the serial counters beside it, and the
// storage engine's own online copy of a database file into another one.
//
// The snapshot and the counters work on the database opened through
// sqlrt_open_database; nothing else may use the connection meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One column value of a snapshot row.
struct KstCell {
    enum Type { Null, Int, Real, Text, Blob } type = Null;
    std::int64_t i = 0;
    double d = 0;
    std::string s;  // Text and Blob
};
using KstRow = std::vector<KstCell>;

// Starts a read transaction on the open database: every scan until
// kst_snapshot_end sees the database as it was now, whatever other
// connections commit meanwhile. False with err when no database is open.
bool kst_snapshot_begin(std::string* err);
void kst_snapshot_end();
// True when the snapshot holds the table.
bool kst_snapshot_has_table(std::string_view table);
// Calls on_row for every row of the table, in storage order, with the
// columns named (trusted schema names). on_row returning false stops the
// scan with false; a failing read gives false with err.
bool kst_snapshot_scan(std::string_view table, const std::vector<std::string_view>& columns,
                       const std::function<bool(const KstRow&)>& on_row, std::string* err);
// The next value the serial counter of a table of the open database would
// hand out (0 when it has handed out none); nullopt when it can't be read.
std::optional<std::int64_t> kst_serial_next(std::string_view table);

// Copies the open database, with its serial counters, into a new file made
// exclusively at path (which must not exist) by the engine's online copy,
// and syncs it; on failure the file is removed. The copy is one consistent
// state of the database.
bool kst_backup_to_file(const std::string& path, std::string* err);
// Replaces the content of the open database, which the caller holds
// exclusively, with a file written by kst_backup_to_file, and raises the
// serial counters to the file's. False with err for a file that is not such
// a copy; the database is then left as it was.
bool kst_restore_from_file(const std::string& path, std::string* err);
