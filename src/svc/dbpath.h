// Small services around a database path: the path recorded in the
// database's info file, and the address of the web server that serves the
// database. Each database's server address is a router post named
// "Braidwell Server for " and the database path; the default address is
// built from the web server's protocol, the local host name and the server
// port.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Database paths this long or longer have no server post.
inline constexpr std::size_t DBUTILS_PATH_MAX = 512;
// Server addresses are at most this long.
inline constexpr std::size_t DBUTILS_SERVER_MAX = 512;

// The DBPATH value of the info file (db/DBINFO below the path, else DBINFO
// in it): the rest of the first line that begins "DBPATH=" (InfoRule::Line,
// blanks included), a trailing "/db" removed when the value is longer than
// three characters; nullopt when there is no info file or no such line, or
// (with a warning) when the file can't be opened.
std::optional<std::string> dbutils_GetDbPath(std::string_view dbpath);

// The router post that holds the database's server address.
std::string dbutils_ServerPostName(std::string_view dbpath);
// The database's server address; nullopt when the post is missing or
// empty, the router can't be reached or the path is too long.
std::optional<std::string> dbutils_GetServer(std::string_view dbpath);
// Stores / deletes the database's server address; true when the router
// accepted it, false also for a path that is too long.
bool dbutils_SetServer(std::string_view dbpath, std::string_view address);
bool dbutils_RemoveServer(std::string_view dbpath);

// The web server's port: the product's ServerPort value when above 0, else
// the router's "get_default_server_port"; -1 when neither answers.
int dbutils_GetDefaultServerPort();
// The protocol word of the product's web server, as the server helper
// prints it; nullopt (with a debug message) when the helper is not
// installed or fails.
std::optional<std::string> dbutils_GetServerProtocol();
// "protocol://host:port", the protocol "http" when the helper gives none;
// nullopt (with a debug message) when the host name or the port can't be had.
std::optional<std::string> dbutils_GetDefaultServer();
