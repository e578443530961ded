// What the runtime's files share inside the library: the storage engine's
// side of a database file. Not for callers above the runtime.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kst {

// Creates an empty database file with the runtime's catalogue tables.
bool engine_create_file(const std::string& path, std::string* err);
class SerialStore;

// What the runtime's SQL functions reach of the connection.
struct EngineHooks {
    SerialStore* serials = nullptr;
    std::int64_t last_serial = 0;  // the last serial handed out
};

// Opens a database file in WAL mode with full synchronous commits and the
// runtime's functions and catalogue views; nullptr with err on failure.
sqlite3* engine_open(const std::string& path, EngineHooks* hooks, std::string* err);
// For the administration tools, which pass over whole tables once (dump,
// load, index builds): databases opened after this call map no file and
// keep temporary sorts in files, so that their memory stays the same
// whatever the size of the database.
void engine_set_bulk_passes(bool on);
// The page cache of databases opened after this call, in KiB (32 MB unless
// set; 0 or less restores that). A tool that reads each page once, as the
// dump does, needs no more than a small one.
void engine_set_page_cache_kb(int kb);

// The serial counters of a database, kept beside it so that a rollback or
// a table rebuilt under its name never hands an id out again.
class SerialStore {
public:
    SerialStore() = default;
    SerialStore(const SerialStore&) = delete;
    SerialStore& operator=(const SerialStore&) = delete;
    ~SerialStore() { close(); }
    bool open(const std::string& path, std::string* err);
    void close();
    bool is_open() const { return db_ != nullptr; }
    // The next value of a table's serial: at least start and above every
    // value handed out or seen before; 0 on failure.
    std::int64_t next(std::string_view table, std::int64_t start);
    // Remembers an explicitly given value, so that later ones stay above it.
    void seen(std::string_view table, std::int64_t value);
    // Writes the remembered values; false on failure.
    bool flush();
    // The next value is at least start from now on.
    bool raise(std::string_view table, std::int64_t start);
    // A renamed table keeps the higher of both counters.
    bool rename(std::string_view from, std::string_view to);
    // False the first time a table is asked about since the store opened.
    bool reconciled(std::string_view table);

    // While the connection holds its database's write lock no other
    // connection can take a serial of that database, so the counters are
    // kept in memory under the store's own write lock from the first use on,
    // and written at the end. begin_batch marks the start; end_batch writes
    // and commits, and must run before the database's commit (so that a
    // committed row's serial is always recorded) and after a rollback (so
    // that a rolled-back serial is never handed out again).
    void begin_batch();
    bool end_batch();

private:
    bool bump(std::string_view table, std::int64_t next_at_least);
    // The counter of a table in the batch, read on first use; nullptr when
    // the store's lock or the counter can't be had.
    std::int64_t* held(const std::string& key);
    // Writes the held counters, keeping the lock; the batch reads them again.
    bool spill();
    sqlite3_stmt* statement(sqlite3_stmt*& slot, const char* sql);
    sqlite3* db_ = nullptr;
    std::vector<std::pair<std::string, std::int64_t>> pending_;
    std::set<std::string> reconciled_;
    bool batch_ = false;
    bool locked_ = false;  // the store's own transaction is open
    std::vector<std::pair<std::string, std::int64_t>> held_;
    sqlite3_stmt* next_st_ = nullptr;
    sqlite3_stmt* bump_st_ = nullptr;
    sqlite3_stmt* read_st_ = nullptr;
};

// Serials are 32-bit: no serial column takes or hands out a value above
// this one. A statement that would fails with kSerialRangeText.
inline constexpr std::int64_t kSerialMax = 2147483647;
inline constexpr std::string_view kSerialRangeText = "the serial range is used up";

// Names of the runtime's own tables and triggers, hidden from the catalogue.
inline constexpr std::string_view kCatalogueTable = "kst_columns";

}  // namespace kst
