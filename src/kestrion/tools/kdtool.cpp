// The server tools' shared helpers.
#include "kestrion/tools/kdtool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/path.h"
#include "base/product.h"
#include "kestrion/admin_files.h"
#include "kestrion/server_admin.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace kst {

std::string kd_server() {
    // The name comes from the administration layer on each call and nothing is cached here, so a
    // tool fetches it once and hands it to every later call.
    return server_local_name();
}

bool kd_confirm(std::string_view question) {
    std::cout << question << " (y/n)? " << std::flush;
    std::string answer;
    // End of input counts as a refusal, so a tool run without a terminal or an answer needs its -y
    // flag to go on.
    if (!std::getline(std::cin, answer)) return false;
    return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

int kd_not_initialized(std::string_view server) {
    std::printf("shared memory not initialized for KESTRIONSERVER '%.*s'\n\n",
                static_cast<int>(server.size()), server.data());
    // Callers return this value straight from main, which makes it the exit code of the process.
    return KD_EXIT_NOT_RUNNING;
}

std::string kd_banner(std::string_view server) {
    ServerMode mode = server_mode(server);
    std::int64_t up = std::time(nullptr) - server_mode_since(server);
    // The start time is wall-clock time, so a clock that was set back would give a negative age;
    // it is shown as zero instead.
    if (up < 0) up = 0;
    std::int64_t kb = 0;
    for (const auto& space : server_dbspaces(server)) kb += dbspace_used_bytes(space) / 1024;
    char line[256];
    // The standby test comes before the mode, so a follower reads "Read-Only (RSS)" even when
    // on-line. Whatever else is not on-line prints as "Quiescent", so callers rule out the
    // off-line mode first. An age of 3725 seconds prints as 1:02:05.
    std::snprintf(line, sizeof line,
                  "Kestrion Server Version 1.0 -- %s -- Up %lld:%02lld:%02lld -- %lld Kbytes\n",
                  server_primary(server)       ? "Read-Only (RSS)"
                  : mode == ServerMode::Online ? "On-Line"
                                               : "Quiescent",
                  static_cast<long long>(up / 3600), static_cast<long long>(up / 60 % 60),
                  static_cast<long long>(up % 60), static_cast<long long>(kb));
    return line;
}

std::string kd_config_path() {
    const char* dir = std::getenv("KESTRIONDIR");
    const char* file = std::getenv("KDCONFIG");
    if (!dir || !*dir || !file || !*file) {
        // Both variables must be set and non-empty, or the installation record supplies them. They
        // are read again afterwards because the pointers fetched above are out of date once the
        // environment changes.
        if (!Prod_Set_Kestrion_Env()) return "";
        dir = std::getenv("KESTRIONDIR");
        file = std::getenv("KDCONFIG");
        if (!dir || !file) return "";
    }
    return Path_AddName(Path_AddName(dir, "etc"), file);
}

namespace {

// The first two words of a parameter line; false for comments.
bool param_line(const std::string& line, std::string& name, std::string& value) {
    std::istringstream in(line);
    if (!(in >> name) || name[0] == '#') return false;
    // Callers reuse the same string for every line. Without this, a line holding a name and no
    // value would keep the value of the line before.
    value.clear();
    in >> value;
    return true;
}

}  // namespace

std::optional<std::string> kd_config_param(std::string_view name) {
    // With an empty or unreadable path the stream fails, the loop does not run and the parameter
    // counts as unset.
    std::ifstream in(kd_config_path());
    std::string line, n, v;
    while (std::getline(in, line))
        if (param_line(line, n, v) && n == name && !v.empty()) return v;
    return std::nullopt;
}

bool kd_config_set(std::string_view name, std::string_view value, std::string* err) {
    // param_line reads a value up to the first blank, so a longer one would come back cut short,
    // and a line end would start another parameter.
    if (value.empty() || value.find_first_of(" \t\r\n") != std::string_view::npos) {
        if (err) *err = "A parameter value may not be empty or hold a blank or a line end.";
        return false;
    }
    std::string path = kd_config_path();
    std::ifstream in(path);
    if (path.empty() || !in) {
        if (err) *err = "Cannot read the configuration file " + path + ".";
        return false;
    }
    std::string text, line, n, v;
    bool found = false;
    while (std::getline(in, line)) {
        if (param_line(line, n, v) && n == name) {
            line = std::string(name) + "   " + std::string(value);
            found = true;
        }
        // getline strips the line end, so it is put back here; a last line without one gains it.
        text += line + "\n";
    }
    if (!found) text += std::string(name) + "   " + std::string(value) + "\n";
    if (!fs_replace_file(path, text, 0644)) {
        if (err) *err = "Cannot write the configuration file " + path + ".";
        return false;
    }
    return true;
}

void kd_start_follower(const std::string& server) {
    // The follower is a program beside this one, whatever path this was
    // started by.
    char self[4096];
    // readlink writes no terminator; one byte of the buffer is held back for it.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::fprintf(stderr, "Cannot start the follower of %s (%s).\n", server.c_str(),
                     std::strerror(errno));
        return;
    }
    self[n] = '\0';
    SpawnOptions options;
    options.detach = true;  // the tool ends at once; the follower stays
    // In a session of its own the follower does not get the hang-up of the terminal that the tool
    // ran on.
    options.group = SpawnGroup::NewSession;
    options.io = {PLAT_NULL_DEVICE, PLAT_NULL_DEVICE, PLAT_NULL_DEVICE};
    options.default_signals = {SIGTERM};
    if (plat_spawn_with({Path_AddName(Path_RemoveNameLast(self), "kdfollow"), server}, options) < 0)
        std::fprintf(stderr, "Cannot start the follower of %s (%s).\n", server.c_str(),
                     std::strerror(errno));
}

bool kd_wait_follower_ended(const std::string& server, int seconds) {
    int lock = ::open(admin_file(server, "follower.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (lock < 0) return true;  // no follower ever ran
    bool ended = false;
    // Twenty steps of 50 ms make a second: 60 seconds allow 1201 tries, and 0 seconds still allow
    // one.
    for (int step = 0; !ended && step <= seconds * 20; ++step) {
        // The lock can be had only when no follower holds it. It is taken just as a test, and
        // closing the descriptor gives it up again.
        ended = ::flock(lock, LOCK_EX | LOCK_NB) == 0;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::close(lock);
    return ended;
}

std::optional<long long> kd_number(const char* text) {
    if (!text || !*text) return std::nullopt;
    char* end;
    long long v = std::strtoll(text, &end, 10);
    // Text left after the digits refuses input such as "12k", and a minus sign fails the range
    // test. Callers may pass null for a missing argument, which the first check turns into no
    // number.
    if (*end || v < 0) return std::nullopt;
    return v;
}

}  // namespace kst
