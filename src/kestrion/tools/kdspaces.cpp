// kdspaces: adds a dbspace.
//   kdspaces -c -d name [-t] [-p path] [-o offset] [-s size_kb]
// The path is a directory, or a prepared chunk file beside which the
// dbspace keeps its databases; without one the dbspace is made in the
// server's own directory. Exit code 0, 255 off-line, 1 after a message.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kestrion/tools/kdtool.h"

using namespace kst;

namespace {
int usage() {
    std::fprintf(stderr, "Usage: kdspaces -c -d name [-t] [-p path] [-o offset] [-s size_kb]\n");
    return 1;
}
}  // namespace

int main(int argc, char** argv) {
    bool create = false;
    Dbspace space;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "-c") {
            create = true;
        } else if (a == "-t") {
            space.temporary = true;
        } else if (a == "-d" || a == "-p" || a == "-o" || a == "-s") {
            const char* v = value();
            if (!v) return usage();
            if (a == "-d") space.name = v;
            if (a == "-p") space.dir = v;
            if (a == "-s") {
                char* end;
                space.size_kb = std::strtoll(v, &end, 10);
                if (*end || space.size_kb < 0) return usage();
            }
        } else {
            return usage();
        }
    }
    if (!create || space.name.empty()) return usage();
    std::string server = kd_server();
    if (server_mode(server) == ServerMode::Offline) return kd_not_initialized(server);
    std::string err;
    if (!server_add_dbspace(server, space, &err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    std::printf("Space successfully added.\n");
    return 0;
}
