// kdspaces: adds a dbspace, or a chunk to a dbspace.
//   kdspaces -c -d name [-t] [-p path] [-o offset] [-s size_kb]
//   kdspaces -a name -p path [-o offset] -s size_kb
// The path of a new dbspace is a directory, or a prepared chunk file beside
// which the dbspace keeps its databases; without one the dbspace is made in
// the server's own directory. A chunk's size is a quota: adding a chunk
// raises the dbspace's limit by its size. A path in use as storage (a chunk
// of any server, a dbspace's folder or what it holds) is refused.
// Exit code 0, 255 off-line, 1 after a message.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/path.h"
#include "kestrion/server_admin.h"
#include "kestrion/tools/kdtool.h"

using namespace kst;

namespace {
int usage() {
    std::fprintf(stderr,
                 "Usage: kdspaces -c -d name [-t] [-p path] [-o offset] [-s size_kb]\n"
                 "       kdspaces -a name -p path [-o offset] -s size_kb\n");
    return 1;
}
}  // namespace

int main(int argc, char** argv) {
    bool create = false;
    std::string add;
    Dbspace space;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "-c") {
            create = true;
        } else if (a == "-t") {
            space.temporary = true;
        } else if (a == "-a" || a == "-d" || a == "-p" || a == "-o" || a == "-s") {
            const char* v = value();
            if (!v) return usage();
            if (a == "-a") add = v;
            if (a == "-d") space.name = v;
            if (a == "-p") space.dir = v;
            if (a == "-o" && kd_number(v) != 0) return usage();
            if (a == "-s") {
                auto n = kd_number(v);
                if (!n) return usage();
                space.size_kb = *n;
            }
        } else {
            return usage();
        }
    }
    if (create == !add.empty() || (create && space.name.empty()) ||
        (!add.empty() && (space.dir.empty() || space.size_kb <= 0)))
        return usage();
    std::string server = kd_server();
    if (server_mode(server) == ServerMode::Offline) return kd_not_initialized(server);
    if (server_primary(server)) {
        std::fprintf(stderr, "A standby server takes its storage changes from its primary.\n");
        return 1;
    }
    std::string err;
    // Storage in use is never given again, however the path is spelt.
    if (!space.dir.empty()) {
        if (auto use = storage_in_use(space.dir)) {
            std::fprintf(stderr, "The path %s is %s.\n", space.dir.c_str(), use->c_str());
            return 1;
        }
    }
    if (!add.empty()) {
        if (!Path_IsFile(space.dir)) {
            std::fprintf(stderr, "The chunk file %s does not exist.\n", space.dir.c_str());
            return 1;
        }
        if (!server_add_chunk(server, {add, space.size_kb, space.dir}, &err)) {
            std::fprintf(stderr, "%s\n", err.c_str());
            return 1;
        }
        std::printf("Chunk successfully added.\n");
        return 0;
    }
    bool chunk = Path_IsFile(space.dir) && space.size_kb > 0;
    if (!server_add_dbspace(server, space, &err) ||
        (chunk && !server_add_chunk(server, {space.name, space.size_kb, space.dir}, &err))) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    std::printf("Space successfully added.\n");
    return 0;
}
