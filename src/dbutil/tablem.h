// The table manager of the administration tools: creates, drops, repairs
// and names the schema's tables by name, one or all. An empty name means
// every table, in definition order. Errors go to standard error; every
// operation returns false after reporting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Creates the table and its indexes; "" creates every table without indexes.
bool create_table(std::string_view table);
// Every table in definition order, going on after a failure; true when all
// were made.
bool create_table_all();
bool drop_table(std::string_view table);
bool drop_table_all();
// Rebuilds a table: acckeys from the attributes, every other one by copying
// its rows into new<table>, dropping the old table and renaming the copy;
// then the table's indexes and the low statistics.
bool repair_table(std::string_view table);
bool repair_table_all();
// The name when it is a table; "" for "" (all tables) and, after the
// "not a supported table name" message, for an unknown name.
std::string get_table(std::string_view table);
// The table names in definition order.
std::vector<std::string> get_table_all();
// True for a table name and for "" (all tables).
bool is_table_valid(std::string_view table);
