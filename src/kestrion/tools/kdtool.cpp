// The server tools' shared helpers.
#include "kestrion/tools/kdtool.h"

#include <cstdio>
#include <ctime>
#include <iostream>

namespace kst {

std::string kd_server() {
    return server_default_name();
}

bool kd_confirm(std::string_view question) {
    std::cout << question << " (y/n)? " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

int kd_not_initialized(std::string_view server) {
    std::printf("shared memory not initialized for KESTRIONSERVER '%.*s'\n\n",
                static_cast<int>(server.size()), server.data());
    return KD_EXIT_NOT_RUNNING;
}

std::string kd_banner(std::string_view server) {
    ServerMode mode = server_mode(server);
    std::int64_t up = std::time(nullptr) - server_mode_since(server);
    if (up < 0) up = 0;
    std::int64_t kb = 0;
    for (const auto& space : server_dbspaces(server)) kb += dbspace_used_bytes(space) / 1024;
    char line[256];
    std::snprintf(line, sizeof line,
                  "Kestrion Server Version 1.0 -- %s -- Up %lld:%02lld:%02lld -- %lld Kbytes\n",
                  mode == ServerMode::Online ? "On-Line" : "Quiescent",
                  static_cast<long long>(up / 3600), static_cast<long long>(up / 60 % 60),
                  static_cast<long long>(up % 60), static_cast<long long>(kb));
    return line;
}

}  // namespace kst
