// kdmode: changes the server's mode and its standby relations.
//   -k off-line (every session is refused from then on)
//   -u quiescent (no new connections)   -m on-line, from quiescent
//   -l switch to the next logical log   -c checkpoint
//   -y answers yes to the question
//   -wf NAME=VALUE           sets a parameter in the configuration file
//   -d add RSS name          records a standby server on this primary
//   -d delete RSS name       removes it
//   -d RSS primary           makes this (restored) server a standby that
//                            follows the primary; a follower process copies
//                            the primary's changes until the server goes
//                            off-line, and takes it off-line when the
//                            primary drops it
// Exit code 0; 255 when the server is off-line; 1 otherwise.
#include <cstdio>
#include <string>

#include "kestrion/admin_files.h"
#include "kestrion/server_admin.h"
#include "kestrion/tools/kdtool.h"

using namespace kst;

namespace {

int usage() {
    std::fprintf(stderr,
                 "Usage: kdmode -k|-u|-m|-l|-c [-y]\n"
                 "       kdmode -wf NAME=VALUE\n"
                 "       kdmode -d add|delete RSS name\n"
                 "       kdmode -d RSS primary\n");
    return 1;
}

int fail(const std::string& err) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
}

int standby_command(int argc, char** argv, const std::string& server) {
    std::string err;
    if (argc == 5 && std::string(argv[3]) == "RSS") {
        std::string what = argv[2], name = argv[4];
        if (server_primary(server)) return fail("This command is not supported on a standby.");
        if (what == "add") {
            if (!server_add_standby(server, name, &err)) return fail(err);
            std::printf("Standby server %s recorded.\n", name.c_str());
            return 0;
        }
        if (what == "delete") {
            if (!server_drop_standby(server, name, &err)) return fail(err);
            std::printf("Standby server %s removed.\n", name.c_str());
            return 0;
        }
        return usage();
    }
    if (argc != 4 || std::string(argv[2]) != "RSS") return usage();
    std::string primary = admin_lower(argv[3]);
    auto from = admin_read_rows(admin_file(server, "restored"), 2);
    if (from.empty() || from[0][0] != primary)
        return fail("The server was not restored from an archive of " + primary +
                    "; restore it with kdtape -p first.");
    if (!server_connect_primary(server, {primary, from[0][1]}, &err) ||
        !server_set_mode(server, ServerMode::Online, &err))
        return fail(err);
    kd_start_follower(server);
    std::printf("The server %s follows the primary %s.\n", server.c_str(), primary.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string server = kd_server();
    if (argc >= 2 && std::string(argv[1]) == "-wf") {
        std::string assign = argc == 3 ? argv[2] : "";
        size_t eq = assign.find('=');
        if (eq == std::string::npos || eq == 0) return usage();
        std::string err;
        if (!kd_config_set(assign.substr(0, eq), assign.substr(eq + 1), &err)) return fail(err);
        std::printf("Parameter %s set.\n", assign.substr(0, eq).c_str());
        return 0;
    }
    if (argc >= 2 && std::string(argv[1]) == "-d") {
        if (server_mode(server) == ServerMode::Offline) return kd_not_initialized(server);
        return standby_command(argc, argv, server);
    }
    std::string flags;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (a[0] != '-' || a[1] == '\0') flags.push_back('?');
        for (const char* c = a + 1; a[0] == '-' && *c; ++c) flags.push_back(*c);
    }
    bool yes = flags.find('y') != std::string::npos;
    char action = 0;
    for (char c : flags) {
        if (c == 'y') continue;
        if (action || std::string("kumlc").find(c) == std::string::npos) return usage();
        action = c;
    }
    if (!action) return usage();
    ServerMode mode = server_mode(server);
    if (mode == ServerMode::Offline) return kd_not_initialized(server);
    std::string err;
    switch (action) {
        case 'k':
            if (!yes && !kd_confirm("This will take the server off-line. Do you wish to continue"))
                return 1;
            if (!server_set_mode(server, ServerMode::Offline, &err)) break;
            // A standby's follower may be copying a database still: the
            // server is off-line only when nothing of it writes any more.
            if (!kd_wait_follower_ended(server, 60)) {
                err = "The follower of " + server + " did not end.";
                break;
            }
            std::printf("The server %s is off-line.\n", server.c_str());
            return 0;
        case 'u':
            if (!yes && !kd_confirm("This will make the server quiescent. Do you wish to continue"))
                return 1;
            if (!server_set_mode(server, ServerMode::Quiescent, &err)) break;
            std::printf("The server %s is quiescent.\n", server.c_str());
            return 0;
        case 'm':
            if (mode != ServerMode::Quiescent) {
                std::printf("System not quiescent.\n");
                return 1;
            }
            if (!server_set_mode(server, ServerMode::Online, &err)) break;
            std::printf("The server %s is on-line.\n", server.c_str());
            return 0;
        case 'l':
            if (!server_switch_log(server, &err)) break;
            std::printf("Switched to the next logical log.\n");
            return 0;
        case 'c':
            std::printf("Checkpoint completed.\n");
            return 0;
    }
    return fail(err);
}
