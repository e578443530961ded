// kdinit: starts the server, or with -i initialises it first.
//   -i        initialise: a new root dbspace and the system databases; an
//             existing server's databases are removed, which needs -y
//   -s        start in quiescent mode rather than on-line
//   -p dir    where the root dbspace keeps its databases
//   -z kb     the root dbspace's size in KB (0, the default: no limit)
//   -y -v     no questions; tell what is done
// Without -p and -z an initialisation takes the root chunk from the server's
// configuration file (ROOTPATH, ROOTSIZE) when there is one, and its
// LOGFILES logical logs of LOGSIZE KB in the root dbspace.
// Exit code 0, or 1 after a message.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/path.h"
#include "kestrion/admin_files.h"
#include "kestrion/server_admin.h"
#include "kestrion/tools/kdtool.h"

using namespace kst;

namespace {
int usage() {
    std::fprintf(stderr, "Usage: kdinit [-i] [-s] [-y] [-v] [-p rootdir] [-z rootsize_kb]\n");
    return 1;
}
}  // namespace

int main(int argc, char** argv) {
    bool init = false, quiescent = false, yes = false, verbose = false;
    std::string root;
    long long root_kb = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-p" || a == "-z") {
            if (i + 1 >= argc) return usage();
            const char* value = argv[++i];
            if (a == "-p") {
                root = value;
                continue;
            }
            char* end;
            root_kb = std::strtoll(value, &end, 10);
            if (!*value || *end || root_kb < 0) return usage();
            continue;
        }
        if (a.size() < 2 || a[0] != '-') return usage();
        for (char c : a.substr(1)) {
            switch (c) {
                case 'i':
                    init = true;
                    break;
                case 's':
                    quiescent = true;
                    break;
                case 'y':
                    yes = true;
                    break;
                case 'v':
                    verbose = true;
                    break;
                default:
                    return usage();
            }
        }
    }
    std::string server = kd_server();
    std::string err;
    if (init) {
        if (auto live = server_sessions(server).size(); live > 0) {
            std::fprintf(stderr, "The server %s has %zu open sessions; it cannot be initialized.\n",
                         server.c_str(), live);
            return 1;
        }
        if (server_exists(server) && !yes &&
            !kd_confirm("The server " + server +
                        " exists. Initializing it removes its databases. Do you wish to continue"))
            return 1;
        if (verbose) std::printf("Initializing the server %s ...\n", server.c_str());
        bool from_config = root.empty() && root_kb == 0;
        if (from_config) {
            root = kd_config_param("ROOTPATH").value_or("");
            root_kb = kd_number(kd_config_param("ROOTSIZE").value_or("").c_str()).value_or(0);
        }
        for (const char* f : {"chunks", "logs", "standbys", "primary", "followed", "restored"})
            admin_remove(admin_file(server, f), nullptr);
        if (!server_initialise(server, root, root_kb, &err) ||
            !server_build_system_tables(server, &err)) {
            std::fprintf(stderr, "%s\n", err.c_str());
            return 1;
        }
        long long logs = kd_number(kd_config_param("LOGFILES").value_or("3").c_str()).value_or(3);
        long long log_kb =
            kd_number(kd_config_param("LOGSIZE").value_or("4096").c_str()).value_or(4096);
        // A root chunk file is recorded as the root dbspace's chunk; a root
        // directory stands for itself, its size the dbspace's limit.
        if ((Path_IsFile(root) && root_kb > 0 &&
             !server_add_chunk(server, {std::string(kRootDbspace), root_kb, root}, &err)) ||
            !server_reset_logs(server, kRootDbspace, static_cast<int>(std::max(1LL, logs)), log_kb,
                               &err)) {
            std::fprintf(stderr, "%s\n", err.c_str());
            return 1;
        }
    } else if (!server_exists(server)) {
        std::fprintf(stderr, "The server %s is not initialized; run kdinit -i.\n", server.c_str());
        return 1;
    }
    if (!server_set_mode(server, quiescent ? ServerMode::Quiescent : ServerMode::Online, &err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    // A standby that starts again follows its primary again.
    if (server_primary(server)) kd_start_follower(server);
    if (verbose)
        std::printf("The server %s is %s.\n", server.c_str(), quiescent ? "quiescent" : "on-line");
    return 0;
}
