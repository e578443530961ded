// Copying a database on its server: the directory, then the server data
// through the dump and load tools into a new server database.
#pragma once

#include <string_view>

// Makes dest (a new path) a copy of the database at source, in the dbspace
// (nullptr: the default). The source is read while in use, neither locked
// nor protected. A failure removes the half-made copy and its server
// database, and never touches the source.
bool kivdbcp_copy(std::string_view source, std::string_view dest, const char* dbspace);
