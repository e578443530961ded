// The marker files of a database directory that the rest of the product
// reads: db/DBLOCK protects a database from users (the startup service
// refuses to start engines on it), db/restart_sessions asks running
// sessions to restart. Each driver checks the administrator first.
#pragma once

#include <string_view>

// Creates db/DBLOCK; protecting a protected database succeeds.
bool kivdbpr_protect(std::string_view dbpath);
// Removes db/DBLOCK; unprotecting an unprotected database succeeds.
bool kivdbunpr_unprotect(std::string_view dbpath);
// Creates (or empties) db/restart_sessions.
bool kivdbref_refresh(std::string_view dbpath);
// Creates an empty, secured file, or empties an existing one; false after
// the caller's message.
bool kivdb_make_marker(const std::string& file);
