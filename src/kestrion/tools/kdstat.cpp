// kdstat: the server's state banner, its sessions, logs, dbspaces and standbys.
//   kdstat [-]     the banner: "On-Line", "Quiescent", "Read-Only (RSS)", or
//                  "not initialized"
//   kdstat -u      the banner and one line per session (pid, user, database)
//   kdstat -l      the banner and one line per logical log
//   kdstat -d, -D  the banner, one line per dbspace after the heading that
//                  ends in "name", and one line per chunk after the heading
//                  that ends in "pathname"; a chunk's path is the rest of
//                  its line after six words, blanks included; a dbspace
//                  made on a directory shows the directory
//   kdstat -g rss  the standby servers recorded here ("servers: N", then a
//                  heading ending in "Writes" and one line each), or on a
//                  standby the primary it follows
// Exit code 0, 255 when the server is off-line, 1 for a bad argument.
#include <cstdio>
#include <string>

#include "kestrion/server_admin.h"
#include "kestrion/tools/kdtool.h"

using namespace kst;

namespace {

int usage() {
    std::fprintf(stderr, "Usage: kdstat [-|-u|-l|-d|-D|-g rss]\n");
    return 1;
}

void print_sessions(const std::string& server) {
    auto sessions = server_sessions(server);
    std::printf("Userthreads\n%-8s %-20s %s\n", "pid", "user", "database");
    for (const auto& s : sessions)
        std::printf("%-8ld %-20s %s\n", static_cast<long>(s.pid), s.user.c_str(),
                    s.database.c_str());
    std::printf(" %zu active\n", sessions.size());
}

void print_logs(const std::string& server) {
    auto logs = server_logs(server);
    std::printf("Logical Logging\n%-10s %-6s %-8s %-10s %-10s %s\n", "address", "number", "flags",
                "size", "used", "dbspace");
    for (const auto& l : logs)
        std::printf("0x%08x %-6d %-8s %-10lld %-10lld %s\n", 0x1000 + l.number, l.number,
                    server_log_flags(l).c_str(), static_cast<long long>(l.size_kb),
                    static_cast<long long>(l.state == LogState::Current ? 1 : 0),
                    l.dbspace.c_str());
    std::printf(" %zu active, 32767 maximum\n", logs.size());
}

void print_dbspaces(const std::string& server) {
    auto spaces = server_dbspaces(server);
    auto chunks = server_chunks(server);
    std::printf("Dbspaces\n%-10s %-6s %-8s %-6s %-7s %-6s %-5s %-8s %s\n", "address", "number",
                "flags", "fchunk", "nchunks", "pgsize", "flags", "owner", "name");
    for (size_t i = 0; i < spaces.size(); ++i) {
        int n = 0;
        for (auto& c : chunks) n += c.dbspace == spaces[i].name;
        std::printf("0x%08zx %-6zu %-8s %-6zu %-7d %-6d %-5s %-8s %s\n", 0x2000 + i, i + 1,
                    spaces[i].temporary ? "0x2001" : "0x0001", i + 1, n, 4,
                    spaces[i].temporary ? "T" : "N", "kestrion", spaces[i].name.c_str());
    }
    std::printf(" %zu active, 2047 maximum\n\n", spaces.size());
    std::printf("Chunks\n%-10s %-6s %-6s %-10s %-10s %-10s %s\n", "address", "chunk", "dbs",
                "offset", "size", "free", "pathname");
    // A dbspace made on a directory has no chunk file: its directory stands
    // in its chunk row.
    for (const auto& space : spaces) {
        bool any = false;
        for (auto& c : chunks) any = any || c.dbspace == space.name;
        if (!any) chunks.push_back({space.name, space.size_kb, space.dir});
    }
    for (size_t k = 0; k < chunks.size(); ++k) {
        size_t dbs = 0;
        std::int64_t used = 0;
        for (size_t i = 0; i < spaces.size(); ++i)
            if (spaces[i].name == chunks[k].dbspace) {
                dbs = i + 1;
                used = dbspace_used_bytes(spaces[i]) / 1024;
            }
        std::int64_t free = chunks[k].size_kb > used ? chunks[k].size_kb - used : 0;
        std::printf("0x%08zx %-6zu %-6zu %-10d %-10lld %-10lld %s\n", 0x3000 + k, k + 1, dbs, 0,
                    static_cast<long long>(chunks[k].size_kb), static_cast<long long>(free),
                    chunks[k].path.c_str());
    }
    std::printf(" %zu active, 32766 maximum\n", chunks.size());
}

void print_rss(const std::string& server) {
    if (auto primary = server_primary(server)) {
        std::printf("RSS Server information\n\nRSS Server control block\n");
        std::printf("Primary Server:  %s\n", primary->name.c_str());
        return;
    }
    auto standbys = server_standbys(server);
    std::printf("Local server type: Primary\nIndex page logging status: %s\n",
                kd_config_param("LOG_INDEX_BUILDS").value_or("0") == "1" ? "Enabled" : "Disabled");
    std::printf("servers: %zu\n\n", standbys.size());
    std::printf(
        "RSS Server information\n\nRSS Srv name    RSS Srv status  Connection status  "
        "Next LPG to send  Supports Writes\n");
    for (auto& s : standbys)
        std::printf("%-15s %-15s %-18s %-17s %s\n", s.c_str(), "Active", "Connected", "0:0", "N");
}

}  // namespace

int main(int argc, char** argv) {
    std::string opt = argc > 1 ? argv[1] : "-";
    bool rss = opt == "-g" && argc == 3 && std::string(argv[2]) == "rss";
    if (!rss &&
        (argc > 2 || (opt != "-" && opt != "-u" && opt != "-l" && opt != "-d" && opt != "-D")))
        return usage();
    std::string server = kd_server();
    if (server_mode(server) == ServerMode::Offline) return kd_not_initialized(server);
    std::fputs(kd_banner(server).c_str(), stdout);
    std::fputs("\n", stdout);
    if (opt == "-u") print_sessions(server);
    if (opt == "-l") print_logs(server);
    if (opt == "-d" || opt == "-D") print_dbspaces(server);
    if (rss) print_rss(server);
    return 0;
}
