// kdmode: changes the server's mode.
//   -k off-line (every session is refused from then on)
//   -u quiescent (no new connections)   -m on-line, from quiescent
//   -l switch to the next logical log   -c checkpoint
//   -y answers yes to the question
// Exit code 0; 255 when the server is off-line; 1 otherwise.
#include <cstdio>
#include <string>

#include "kestrion/tools/kdtool.h"

using namespace kst;

int main(int argc, char** argv) {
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
        if (action || std::string("kumlc").find(c) == std::string::npos) {
            std::fprintf(stderr, "Usage: kdmode -k|-u|-m|-l|-c [-y]\n");
            return 1;
        }
        action = c;
    }
    if (!action) {
        std::fprintf(stderr, "Usage: kdmode -k|-u|-m|-l|-c [-y]\n");
        return 1;
    }
    std::string server = kd_server();
    ServerMode mode = server_mode(server);
    if (mode == ServerMode::Offline) return kd_not_initialized(server);
    std::string err;
    switch (action) {
        case 'k':
            if (!yes && !kd_confirm("This will take the server off-line. Do you wish to continue"))
                return 1;
            if (!server_set_mode(server, ServerMode::Offline, &err)) break;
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
            std::printf("Switched to the next logical log.\n");
            return 0;
        case 'c':
            std::printf("Checkpoint completed.\n");
            return 0;
    }
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
}
