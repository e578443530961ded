// The active database list that the product's web server serves, kept as
// router posts (database path -> server address), and the server address
// recorded for one database. A failed list update is a warning only.
#pragma once

#include <string_view>

// Lists the database; url nullptr keeps an existing entry, or records the
// default server address.
bool kivdb_add_active_database(std::string_view dbpath, const char* url);
// Takes the database out of the list; one that is not listed needs nothing.
bool kivdb_remove_active_database(std::string_view dbpath);
// Prints / records the database's server address in the active list;
// false after a message when none is recorded or the list can't be written.
bool kivdb_get_server_url(std::string_view dbpath);
bool kivdb_set_server_url(std::string_view dbpath, std::string_view url);
