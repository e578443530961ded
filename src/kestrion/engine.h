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

private:
    bool bump(std::string_view table, std::int64_t next_at_least);
    sqlite3* db_ = nullptr;
    std::vector<std::pair<std::string, std::int64_t>> pending_;
    std::set<std::string> reconciled_;
};

// Names of the runtime's own tables and triggers, hidden from the catalogue.
inline constexpr std::string_view kCatalogueTable = "kst_columns";

}  // namespace kst
