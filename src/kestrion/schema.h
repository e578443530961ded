// The runtime's schema and database operations, shared by its files.
#pragma once

#include <string>
#include <string_view>

#include "kestrion/translate.h"

namespace kst {

// Tables: the engine's statement plus the serial and width rules kept in
// the runtime's catalogue and enforced by triggers.
bool schema_table_exists(std::string_view table);
bool schema_create_table(const Plan& plan);
bool schema_drop_table(const Plan& plan);
bool schema_rename_table(const std::string& from, const std::string& to);
bool schema_set_serial(const std::string& table, const std::string& column, std::int64_t next);
bool schema_analyze(const std::string& sql);
// The engine's text of an insert: a plain "INSERT INTO t (cols) VALUES
// (...)" that leaves out the table's serial column gets the serial from the
// counter in its values, so that the row is written once instead of being
// written and then given its serial by the trigger. Any other text is
// returned as it stands (the trigger still serves it).
std::string schema_insert_text(const Plan& plan);

// CREATE DATABASE and DROP DATABASE.
bool db_create_database(const std::string& name, const std::string& dbspace, bool log);
bool db_drop_database(const std::string& name);

bool rollback_work();
int busy_wait(void*, int attempt);

}  // namespace kst
