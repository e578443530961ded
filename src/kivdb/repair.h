// Maintenance in place: rebuilding indexes or tables, clearing binary
// values, and the server's statistics update.
#pragma once

#include <string_view>

// Rebuilds an index (kind "repair_index"; an empty name: every index) or a
// table ("repair_table") with the database protected; asks first unless
// confirmed. The database is left unprotected whatever state it had.
bool kivdbre_repair(std::string_view dbpath, std::string_view kind, std::string_view name,
                    bool confirmed);
// Runs the binary-value clearing program on the database.
bool kivdbcl_clr_binvals(std::string_view dbpath);
// The server's statistics update for the database's tables (low: the short one).
bool kivdb_upd_statistics(std::string_view dbpath, bool low);
