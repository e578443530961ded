// Database naming and server settings: the server-side name of a
// repository database ("name@server", stored in <dbpath>/db/kestriondb),
// the server that serves it, and the connection settings the runtime needs
// before an open. Every failure is a console message and an empty answer.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/product.h"

// True when a server or database name is 1 or more letters, digits or "_":
// the only names that are pasted into statements.
bool kstdbut_valid_name(std::string_view name);

// The server-side name of a database path: its last component, "@", the
// server. nullopt for a bad path or server, for a name the stored file
// could not give back (white space), or when it needs size bytes or more.
std::optional<std::string> Kstdbut_create_database_name(std::string_view path,
                                                        std::string_view server,
                                                        std::size_t size = 512);
// The stored server-side name of a database path (first token of
// db/kestriondb, at most size - 1 characters); nullopt when unreadable or
// not a valid "name[@server]".
std::optional<std::string> Kstdbut_get_dbname(std::string_view dbpath, std::size_t size = 512);
// The server after the first "@" of the stored name; nullopt without one.
std::optional<std::string> Kstdbut_db_server(std::string_view dbpath);

// Connection set-up before an open, for a database path or a name.
bool kstdbut_init_db(std::string_view dbpath);
bool kstdbut_init_db_server(std::string_view dbname);
// The product administrator under whom connections are made.
struct KstAdminAccount {
    std::string domain;  // empty for this machine
    std::string user;
    std::string password;
};
// Where the administrator's record comes from: a program that reaches the
// router registers the reader of the router's record; nullopt from it means
// the record can't be had. Unregistered, the account is the process's own
// login without a password, which is all the local server asks for.
using KstAdminSource = std::optional<KstAdminAccount> (*)();
void kstdbut_set_admin_source(KstAdminSource source);
// Sets the connection up for a server once per process: the administrator,
// the server's host, then the runtime's settings. Later calls return true
// at once.
bool Kstdbut_setup_server(std::string_view server);
// Forgets that a server was set up (a test or a program that moves homes).
void kstdbut_reset();

// The host of a server: the HOST of its connectivity key, else the main
// database-server computer.
std::optional<std::string> Kstdbut_server_host(std::string_view server);
// Writes the server's connectivity key (SOFTWARE\KESTRION\KDHOSTS\<server>):
// a new key gets HOST, PROTOCOL, SERVICE and OPTIONS; an existing one only
// the values that are missing or differ ignoring case.
bool kstdbut_set_server_keys(std::string_view server, std::string_view host);
// The default server of this machine and its host: the local server's
// KESTRIONSERVER, else the main database-server computer.
struct KstServerHost {
    std::string server;
    std::string host;
};
std::optional<KstServerHost> Kstdbut_dflt_server();
// The server name a computer name gives (prod_GetKstServerName).
inline std::string kstdbut_server_of_computer(std::string_view computer) {
    return prod_GetKstServerName(computer);
}
// The first IPv4 address of a host in dotted form; nullopt with messages.
std::optional<std::string> kstdbut_host_ip(std::string_view host);
// True when this machine is the server's host (compared by address).
bool Kstdbut_check_server_host(std::string_view database, std::string_view server);
// The value of key in an info file, read on from the current position
// (InfoRule::Word); nullopt at the end of the file.
std::optional<std::string> Kstdbut_file_value(std::FILE* file, std::string_view key);
// Sets ORACLE_HOME from the ORACLE_HOME value of <dbpath>/db/DBINFO and
// ORACLE_SID to the id, for the second back end; false with messages.
bool kstdbut_set_oracle_env(std::string_view dbpath, std::string_view sid);
// The second back end's password reset: it needs a connection without a
// database, which the open refuses, so it always fails with a message.
bool Kstdbut_reset_oracle_password(std::string_view dbpath);
// The server's owner account name.
std::string Kstdbut_server_user();
