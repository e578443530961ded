// How a driver reaches the database server: for a database that exists,
// its server database's name with this process's connection to it set up;
// for a database to be made, the server chosen with its connection set up.
// Each failure is said in the driver's words ("Cannot pack database ...").
#pragma once

#include <optional>
#include <string>

// The server database of dbpath, connection set up; nullopt after the
// message. what names the driver's work ("dump", "pack", ...).
std::optional<std::string> kivdb_connect_database(const std::string& dbpath, const char* what);

// The server a new database at target goes to (server, else the default
// server), connection set up; nullopt after the message.
std::optional<std::string> kivdb_connect_server(const std::string& target, const char* server,
                                                const char* what);
