// kdstat: the server's state banner, its sessions and its dbspaces.
//   kdstat [-]   the banner: "On-Line", "Quiescent", or "not initialized"
//   kdstat -u    the banner and one line per session (pid, user, database)
//   kdstat -d    the banner and one line per dbspace (-D the same)
// Exit code 0, 255 when the server is off-line, 1 for a bad argument.
#include <cstdio>
#include <string>

#include "kestrion/tools/kdtool.h"

using namespace kst;

int main(int argc, char** argv) {
    std::string opt = argc > 1 ? argv[1] : "-";
    if (argc > 2 || (opt != "-" && opt != "-u" && opt != "-d" && opt != "-D")) {
        std::fprintf(stderr, "Usage: kdstat [-|-u|-d|-D]\n");
        return 1;
    }
    std::string server = kd_server();
    if (server_mode(server) == ServerMode::Offline) return kd_not_initialized(server);
    std::fputs(kd_banner(server).c_str(), stdout);
    std::fputs("\n", stdout);
    if (opt == "-u") {
        auto sessions = server_sessions(server);
        std::printf("Userthreads\n%-8s %-20s %s\n", "pid", "user", "database");
        for (const auto& s : sessions)
            std::printf("%-8ld %-20s %s\n", static_cast<long>(s.pid), s.user.c_str(),
                        s.database.c_str());
        std::printf(" %zu active\n", sessions.size());
    } else if (opt == "-d" || opt == "-D") {
        auto spaces = server_dbspaces(server);
        std::printf("Dbspaces\n%-16s %10s %10s %-5s %s\n", "name", "size(KB)", "used(KB)", "flags",
                    "path");
        for (const auto& s : spaces)
            std::printf("%-16s %10lld %10lld %-5s %s\n", s.name.c_str(),
                        static_cast<long long>(s.size_kb),
                        static_cast<long long>(dbspace_used_bytes(s) / 1024),
                        s.temporary ? "T" : "N", s.dir.c_str());
        std::printf(" %zu active\n", spaces.size());
    }
    return 0;
}
