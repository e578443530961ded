// Index and table management over the schema tables: look tables and
// indexes up, create, drop, rename and copy tables, set a serial's next
// value, and create, drop, check and repair indexes. Statements run through
// dbu_exec / dbu_fetch_long_val, which report SQL failures; progress is
// printed when the library is verbose.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dba/dbschema.h"

// ---- Tables -----------------------------------------------------------------------

// The definition of an id; an unknown id is an assertion failure.
const DbTableDef* dbtbl_identify_from_id(int id);
const DbTableDef* dbtbl_find(std::string_view name);
std::vector<int> dbtbl_identify_all();
// Creates the table of the id under a name ("" for its own).
bool dbtbl_create(int id, std::string_view name);
bool dbtbl_create_by_id(int id);
bool dbtbl_drop(std::string_view name);
bool dbtbl_drop_by_id(int id);
bool dbtbl_rename(std::string_view from, std::string_view to);
// Copies every row in batches of 1000 row ids, each in its own tool
// transaction. A map entry is "dest=source" or one column for both.
bool dbtbl_copy_rows(std::string_view source, std::string_view dest,
                     const std::vector<std::string>& map = {});
bool dbtbl_copy(std::string_view source, std::string_view dest);
// -1 on failure; an empty table has no row ids and gives -1 as well, with
// the failure only in the status (dbtbl_row_count says 0).
std::int64_t dbtbl_max_rowid(std::string_view table);
std::int64_t dbtbl_min_rowid(std::string_view table);
std::int64_t dbtbl_row_count(std::string_view table);
// Sets the next value of the table's serial; -1 or no serial: nothing.
bool dbtbl_set_serial_start(int id, int start);
bool dbtbl_set_serial_start_all();
// Rebuilds a table: creates "new<table>", copies the rows, drops the old
// one and renames the copy, then recreates the table's indexes. The serial
// counter goes with the rename, so no id is handed out twice.
bool dbtbl_repair(std::string_view table);

// ---- Indexes ------------------------------------------------------------------------

int dbinx_identify(std::string_view name);
// The table's index ids in id order; every id for "".
std::vector<int> dbinx_identify_by_table(std::string_view table);
std::vector<int> dbinx_identify_all();
// "" for 0, -1 and unknown ids.
std::string dbinx_name(int id);
bool dbinx_create(int id);
bool dbinx_drop(int id);
// count: how many indexes of that name the catalogue holds. Missing is a
// warning and true; more than one is "corrupted" and false.
bool dbinx_check_existence(int id, std::int64_t* count);

// ---- Index manager (a null or empty name or table means every index) --------------------

bool create_index(const char* name);
bool create_index_by_table(const char* table);
bool create_index_all();
// The indexes of the second back end in two passes: only_ids true creates
// attrib_id, bsite_id and cv_id; false every other one.
bool create_oracle_index_all(bool only_ids);
bool drop_index(const char* name);
bool drop_index_by_table(const char* table);
bool drop_index_all();
bool check_index_existence(const char* name, int* corrupted, int* missing);
bool check_index_existence_by_table(const char* table, int* corrupted, int* missing);
bool check_index_existence_all(int* corrupted, int* missing);
bool repair_index(const char* name);
bool repair_index_by_table(const char* table);
bool repair_index_all();
// The name when supported, else "".
std::string get_index(const char* name);
// The names in id order; empty with the table message for an unknown table.
std::vector<std::string> get_index_by_table(const char* table);
std::vector<std::string> get_index_all();
