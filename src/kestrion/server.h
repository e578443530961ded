// A database server instance: its mode, its sessions, its dbspaces and the
// files that hold its databases.
//
// A server is named and lives in the product home, in var/kestrion/<name>/:
//   mode       the mode and the time it was entered ("online 1767000000")
//   mode.seq   a counter that every change of mode moves, so that a
//              session sees a change without reading the mode file
//   dbspaces   one line per dbspace: name, directory, size in KB (0 no
//              limit), "T" for a temporary one, separated by tabs
//   sessions/  one file per connection, locked while the connection lives
// A dbspace is a directory, by default var/kestrion/<name>/<dbspace>/.
// A database is the file <encoded name>.kdb in one dbspace, beside its
// serial counters (.kser) and its open lock (.klck); names ignore case and
// are encoded so that any name is a safe file name.
//
// Failures return false or nullopt with a line for the tools in err.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kst {

enum class ServerMode : int { Online = 0, Quiescent = 1, Offline = 2 };

struct Dbspace {
    std::string name;
    std::string dir;
    std::int64_t size_kb = 0;
    bool temporary = false;
};

struct Session {
    pid_t pid = 0;
    std::string user;
    std::string database;
    std::string file;  // its session file
};

// The server that a connection of this process reaches: the runtime's
// KESTRIONSERVER setting, else the environment's, else the server form of
// the computer name.
std::string server_default_name();
// The server of this machine for a program that nobody told which: as
// server_default_name, except that without a KESTRIONSERVER setting the
// name that the installation records for this computer comes before the
// computer's own (a tool run by hand finds the home's server).
std::string server_local_name();
// The server's directory in the product home, for a server name in any case.
std::string server_dir(std::string_view server);
// True when the server was initialised (it has a mode file).
bool server_exists(std::string_view server);

// The mode; Offline for a server that does not exist. Cheap: no system
// call while the mode stays (one stat for a server without mode.seq).
ServerMode server_mode(std::string_view server);
// The same for the path of a server's mode file (server_mode_file), which a
// session names once as it opens: its check at every statement then builds
// no path either.
std::string server_mode_file(std::string_view server);
ServerMode server_mode_at(const std::string& path);
// Tells the server's sessions that its mode is about to change by other
// means than server_set_mode (the server is removed or set up again); they
// read the mode file at each check until the next server_set_mode.
void server_mode_changing(std::string_view server);
// When the server entered its mode, seconds since 1970.
std::int64_t server_mode_since(std::string_view server);
bool server_set_mode(std::string_view server, ServerMode mode, std::string* err = nullptr);

// Creates the server afresh: its directory, the root dbspace (in root_dir, or
// the default), the four system databases, mode on-line. An existing
// server's databases are removed first.
bool server_initialise(std::string_view server, std::string_view root_dir, std::int64_t root_kb,
                       std::string* err = nullptr);

std::vector<Dbspace> server_dbspaces(std::string_view server);
std::optional<Dbspace> server_dbspace(std::string_view server, std::string_view name);
// Adds a dbspace; dir "" takes the default place. A file given as the place
// (a prepared chunk) keeps the databases in "<file>.d".
bool server_add_dbspace(std::string_view server, const Dbspace& space, std::string* err = nullptr);
// Bytes used by the databases of a dbspace.
std::int64_t dbspace_used_bytes(const Dbspace& space);

// The live sessions; files of ended processes are removed on the way.
std::vector<Session> server_sessions(std::string_view server);
// Registers this process's connection; the descriptor keeps the session
// file locked until closed (-1 on failure).
int server_session_open(std::string_view server, std::string_view user, std::string_view database);
void server_session_close(int fd);

// "proj1" and "Proj1" are one database; every byte outside a-z, 0-9 and "_"
// is written as "%XX", so the result is a plain file name.
std::string db_encode_name(std::string_view name);
std::optional<std::string> db_decode_name(std::string_view file_stem);
// Where a database's file is: found in a dbspace, or nullopt.
std::optional<std::string> db_find_file(std::string_view server, std::string_view name);
// Every database of the server, decoded, in name order.
std::vector<std::string> db_list(std::string_view server);

// The system databases every server has.
inline constexpr std::string_view kSystemDatabases[] = {"kstmaster", "kstutils", "kstuser",
                                                        "kstadmin"};
inline constexpr std::string_view kRootDbspace = "rootdbs";
inline constexpr std::string_view kDbSuffix = ".kdb";
inline constexpr std::string_view kSerialSuffix = ".kser";
inline constexpr std::string_view kLockSuffix = ".klck";

}  // namespace kst
