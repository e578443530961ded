// kdparams: adds and drops logical logs.
//   kdparams -a -d dbspace [-s size_kb]   adds a log (LOGSIZE KB by default)
//   kdparams -d -l number [-y]            drops a log; not the current one
// The configuration's LOGFILES follows the number of logs. The logs are
// bookkeeping: the engine journals inside each database file.
// Exit code 0, 255 off-line, 1 after a message.
#include <cstdio>
#include <string>

#include "kestrion/server_admin.h"
#include "kestrion/tools/kdtool.h"

using namespace kst;

namespace {
int usage() {
    std::fprintf(stderr,
                 "Usage: kdparams -a -d dbspace [-s size_kb]\n"
                 "       kdparams -d -l number [-y]\n");
    return 1;
}
void update_logfiles(const std::string& server) {
    std::string err;
    if (!kd_config_path().empty() &&
        !kd_config_set("LOGFILES", std::to_string(server_logs(server).size()), &err))
        std::fprintf(stderr, "%s\n", err.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    bool add = false, drop = false;
    std::string dbspace;
    long long number = -1, size_kb = -1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "-a") {
            add = true;
        } else if (a == "-d" && add) {
            if (!v) return usage();
            dbspace = argv[++i];
        } else if (a == "-d") {
            drop = true;
        } else if (a == "-l" || a == "-s") {
            auto n = kd_number(v);
            if (!n) return usage();
            (a == "-l" ? number : size_kb) = *n;
            ++i;
        } else if (a != "-y") {
            return usage();
        }
    }
    if (add == drop || (add && dbspace.empty()) || (drop && number < 0)) return usage();
    std::string server = kd_server();
    if (server_mode(server) == ServerMode::Offline) return kd_not_initialized(server);
    std::string err;
    if (add) {
        if (size_kb <= 0)
            size_kb = kd_number(kd_config_param("LOGSIZE").value_or("").c_str()).value_or(4096);
        if (!server_add_log(server, dbspace, size_kb, &err)) {
            std::fprintf(stderr, "%s\n", err.c_str());
            return 1;
        }
        update_logfiles(server);
        std::printf("Logical log successfully added.\n");
        return 0;
    }
    if (!server_drop_log(server, static_cast<int>(number), &err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    update_logfiles(server);
    std::printf("Logical log %lld successfully dropped.\n", number);
    return 0;
}
