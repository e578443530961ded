// What the server's administration tools keep beside an instance: its
// chunks, its logical logs, its archives and its standby relations.
//
// Kept in the server's directory (server.h), each file replaced atomically:
//   chunks    one line per chunk: dbspace, size in KB, path (tabs between)
//   logs      one line per logical log: number, dbspace, size in KB, state
//   standbys  on a primary: the names of the standby servers it has recorded
//   primary   on a standby: the primary's name and its server directory
// A chunk is a file that the administrator names; the dbspace keeps its
// databases in the directory "<first chunk>.d" beside it, and the sum of its
// chunks' sizes is the dbspace's quota. The logical logs are bookkeeping: the
// engine writes its own journal in every database file.
//
// Failures return false or nullopt with a line for the tools in err.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kst {

struct Chunk {
    std::string dbspace;
    std::int64_t size_kb = 0;
    std::string path;
};

// The chunks in the order they were added.
std::vector<Chunk> server_chunks(std::string_view server);
// Records a chunk and raises its dbspace's quota by its size. A chunk file
// gets a header naming the server's directory and the dbspace, so that
// any tool, of any home, can tell a live chunk from a spare file. Refuses a
// path that is in use as storage (storage_in_use), a file that holds data
// without being a chunk, a path with a tab or a line end, and a dbspace
// that does not exist.
bool server_add_chunk(std::string_view server, const Chunk& chunk, std::string* err = nullptr);
// The server's chunk that is the file at path (same device and inode, or
// the same resolved path for a missing file), whatever its spelling.
std::optional<Chunk> server_chunk_at(std::string_view server, std::string_view path);

// What a path is to the servers, decided by the file system and never by
// the text: a live chunk of a server of this home or, through its header,
// of another home; the folder of a dbspace or anything inside it; anything
// inside a server's directory. nullopt when the path is none of these;
// else a phrase for messages ("a chunk of the kiv dbspace of the server
// s1"). Links, "." and ".." are resolved first; a missing path is judged
// by its nearest existing parent.
// The chunks of except_server (this home's, by name) are left out: a
// server being made again may reuse its own.
std::optional<std::string> storage_in_use(std::string_view path,
                                          std::string_view except_server = {});
// True when the file at path may be given to a new chunk: a regular file
// that is empty or holds only the header of a chunk no server records.
bool storage_spare_file(std::string_view path);
// The path with every link, "." and ".." resolved; the missing part is
// appended as it stands. "" when the path is empty.
std::string storage_resolve(std::string_view path);
// True when two paths name the same file or directory: the same device and
// inode when both exist, else the same resolved path.
bool storage_same(std::string_view a, std::string_view b);
// Sets a dbspace's quota in KB (0: no limit).
bool server_set_dbspace_size(std::string_view server, std::string_view dbspace,
                             std::int64_t size_kb, std::string* err = nullptr);

enum class LogState : char {
    Added = 'A',    // new: usable after the next level-0 archive
    Free = 'F',     // archived, may be reused or dropped
    Used = 'U',     // written since the last archive
    Current = 'C',  // the log being written
};

struct LogicalLog {
    int number = 0;
    std::string dbspace;
    std::int64_t size_kb = 0;
    LogState state = LogState::Added;
};

std::vector<LogicalLog> server_logs(std::string_view server);
// The status tool's flag word of a log ("U-B----", "U---C-L", "A------" ...).
std::string server_log_flags(const LogicalLog& log);
// Replaces the logs with count logs in dbspace, the first current.
bool server_reset_logs(std::string_view server, std::string_view dbspace, int count,
                       std::int64_t size_kb, std::string* err = nullptr);
// Adds a log with the next number.
bool server_add_log(std::string_view server, std::string_view dbspace, std::int64_t size_kb,
                    std::string* err = nullptr);
// Drops a log; the current log and unknown numbers are refused.
bool server_drop_log(std::string_view server, int number, std::string* err = nullptr);
// Makes the next usable log current; the old one becomes used.
bool server_switch_log(std::string_view server, std::string* err = nullptr);
// A level-0 archive was taken: every log but the current one is free.
bool server_logs_archived(std::string_view server, std::string* err = nullptr);

// Gives each system database the table that tells it is built.
bool server_build_system_tables(std::string_view server, std::string* err = nullptr);
// Checks a database (and, when table is not empty, that the table or view
// exists); every fault found is one line in problems. False when the check
// could not run at all.
bool server_check_database(std::string_view server, std::string_view database,
                           std::string_view table, std::vector<std::string>& problems,
                           std::string* err = nullptr);
// Checks that every index of a database holds exactly the keys of its
// table's rows; each mismatch is one line in problems. False when the check
// could not run at all.
bool server_check_indexes(std::string_view server, std::string_view database,
                          std::vector<std::string>& problems, std::string* err = nullptr);

// Writes an archive of every database and the catalogue to path. Each
// database is copied consistently while the server runs; the archive is a
// tar stream whose last member lists every file with its size and CRC-32,
// and it appears at path only when it is complete.
bool server_archive(std::string_view server, const std::string& path, int level,
                    std::string* err = nullptr);
// What an archive holds, after its every file was checked against the list.
struct ArchiveInfo {
    std::string server;     // the archived server's name
    std::string directory;  // its server directory
    int level = 0;
    std::vector<std::string> databases;
};
// Verifies an archive without changing anything.
std::optional<ArchiveInfo> archive_verify(const std::string& path, std::string* err = nullptr);
// Replaces every database of the (off-line) server with the archive's; the
// archive is verified first and nothing is touched when it fails. Each
// archived dbspace must exist on the server.
bool server_restore(std::string_view server, const std::string& path, std::string* err = nullptr);

// ---- standby servers -------------------------------------------------------

std::vector<std::string> server_standbys(std::string_view server);
bool server_add_standby(std::string_view server, std::string_view standby,
                        std::string* err = nullptr);
bool server_drop_standby(std::string_view server, std::string_view standby,
                         std::string* err = nullptr);

struct PrimaryLink {
    std::string name;
    std::string directory;  // the primary's server directory
};
// The primary a standby follows, if it is one.
std::optional<PrimaryLink> server_primary(std::string_view server);
// Makes the server a standby of the primary at directory, which must have
// recorded it, and copies the primary's databases once.
bool server_connect_primary(std::string_view server, const PrimaryLink& primary,
                            std::string* err = nullptr);
// Copies every database of the primary that changed since the last copy;
// false when the primary no longer records this standby.
bool server_follow_primary(std::string_view server, std::string* err = nullptr);
// True when the standby's primary still records it.
bool server_recorded_by_primary(std::string_view server);
// Ends the standby relation on this side.
bool server_disconnect_primary(std::string_view server, std::string* err = nullptr);

}  // namespace kst

namespace kst {
// Removes an off-line server's directory with its catalogue; the chunks are
// the administrator's files and stay. Refused while sessions are open.
bool server_remove(std::string_view server, std::string* err = nullptr);
}  // namespace kst
