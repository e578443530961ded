// Shutting a database down: it is protected, then the engines that serve it
// are asked to end by a Taqen function that the generic interpreter runs.
#pragma once

#include <string_view>

// Protects the database recorded as the path's DBPATH and runs the
// interpreter's rfc_shutdown:Shutdown_db on it; true when the interpreter
// reported that the engines have ended. The database stays protected
// whatever the outcome once the protection was made.
bool kivdbsh_shutdown(std::string_view dbpath);
