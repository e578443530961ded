// The runtime's schema and database operations, shared by its files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestrion/translate.h"

namespace kst {

// Tables: the engine's statement plus the serial and width rules kept in
// the runtime's catalogue.
bool schema_table_exists(std::string_view table);
bool schema_create_table(const Plan& plan);
bool schema_drop_table(const Plan& plan);
bool schema_rename_table(const std::string& from, const std::string& to);
bool schema_set_serial(const std::string& table, const std::string& column, std::int64_t next);
bool schema_analyze(const std::string& sql);
// The engine's text of an insert, which keeps the target table's rules
// itself: a row that leaves out the serial column, or gives it NULL or 0,
// gets the next serial; a positive serial given is kept and later ones stay
// above it; texts are cut to their column's width. One row of VALUES takes
// the rules in place; several rows or a query are named in a WITH clause
// and taken from it. Any other statement is returned as it stands; nullopt
// for an insert of a form that could not keep the rules.
std::optional<std::string> schema_insert_text(const Plan& plan);

// CREATE DATABASE and DROP DATABASE.
bool db_create_database(const std::string& name, const std::string& dbspace, bool log);
bool db_drop_database(const std::string& name);

bool rollback_work();
int busy_wait(void*, int attempt);

}  // namespace kst
