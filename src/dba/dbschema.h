// The repository schema: eight tables and fifty indexes, kept as two
// constant tables, and the numbered rows of the control table. Every
// create statement is made from these tables, so the engine and the
// administration tools always agree on the schema.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

inline constexpr int DB_MAX_COLUMNS = 41;
inline constexpr int DB_NUM_TABLES = 8;
// Index ids run from 1 to 50; slot 0 of the index table stays empty.
inline constexpr int MAX_NUM_INDEXES = 51;
inline constexpr int DB_NUM_ACC_KEYS = 20;

enum class DbTableId : int {
    Attrib = 1,
    Bind = 2,
    Bsite = 3,
    Compver = 4,
    Control = 5,
    Relate = 6,
    Release = 7,
    Acckeys = 8,
};

// One column: its name and its type text, pasted into the create statement
// as it stands ("serial(10001)", "varchar(32,18)", "lvarchar(700)", ...).
struct DbColumnDef {
    std::string_view name;
    std::string_view type;
};

struct DbTableDef {
    std::string_view name;
    int id = 0;
    std::span<const DbColumnDef> columns;
    std::string_view serial;  // "" when the table has no serial column
    std::string_view storage;
};

struct DbIndexDef {
    std::string_view name;  // "" for the empty slot 0
    std::string_view table;
    std::string_view columns;  // separated by ", "
    bool unique = false;
    int id = 0;
};

// The numbered rows of the control table; a missing row and a NULL info
// both read as the empty text.
enum class DbControlRow : int {
    Release = 1,          // the database's release version
    DbPath = 2,           // the database path, written after a load
    SchemaVersion = 3,    // digits such as "0112"
    PermCache = 5,        // the permanent-cache state, "1", "2" or "3"
    DefaultAccKeys = 10,  // 10..49: default accelerated attributes in order
    UserAccKeys = 50,     // 50..99: user-defined accelerated attributes
};

// The tables in definition order (ids 1 to 8).
std::span<const DbTableDef> dbschema_tables();
// The indexes by id: element 0 is the empty slot, 1..50 follow.
std::span<const DbIndexDef> dbschema_indexes();

// The table of an id, nullptr for ids outside 1..8.
const DbTableDef* dbtbl_def(int id);
// The table id of a name (exact, case-sensitive): 0 for "", -1 when unknown.
int dbtbl_identify(std::string_view name);
// The table's name, "" for an unknown id.
std::string_view dbtbl_name(int id);
// The index of a name, nullptr when unknown.
const DbIndexDef* dbidx_def(std::string_view name);
// The index of an id, nullptr outside 1..50.
const DbIndexDef* dbidx_def(int id);

// "create table NAME (col type, ...) storage;" for the table of the id under
// the given name ("" for its own); nullopt for an unknown id.
std::optional<std::string> dbtbl_create_text(int id, std::string_view name = {});
// "create [unique] index NAME on TABLE (columns)".
std::string dbidx_create_text(const DbIndexDef& index);
// "drop index NAME".
std::string dbidx_drop_text(const DbIndexDef& index);
