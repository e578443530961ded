// Module clib: process-level C services for Taqen: exit, the current
// directory, environment variables, user names, unique names, sleeping and
// running a command line.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/path.h"
#include "platform/process.h"
#include "platform/users.h"
#include "tqc/bindings/bindings.h"
#include "tqc/exec/ccall.h"

namespace {

using std::int32_t;
using std::string_view;

// Ends the process normally: exit handlers run and streams are flushed.
void Clib_exit(int32_t status) {
    std::exit(status);
}

// An automounter shows mounted trees below a prefix directory (AUTOMOUNT_FIX,
// such as /tmp_mnt); paths are reported without it so that they stay valid
// when the tree is mounted again elsewhere.
std::string without_automount_prefix(std::string path) {
    static const std::string prefix = [] {
        std::string p = Env_Get("AUTOMOUNT_FIX").value_or("");
        if (!p.empty() && p.back() != '/') p += '/';
        return p;
    }();
    if (prefix.empty() || path.compare(0, prefix.size(), prefix) != 0) return path;
    return path.substr(prefix.size() - 1);
}

std::string Clib_getcwd() {
    return without_automount_prefix(Path_GetCurrent());
}

std::string Clib_getenv(string_view name) {
    return Env_Get(name).value_or("");
}

bool Clib_inenv(string_view name) {
    return Env_Get(name).has_value();
}

void Clib_putenv(string_view text) {
    Env_SetTraditional(text);
}

std::string Clib_getosuser() {
    return users_current().value_or("");
}

// The password entry of a user id as one line
// "name:password:uid:gid:comment:home:shell\n"; "" when there is none.
std::string Clib_getpw(int32_t uid) {
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) != 0 ||
        found == nullptr) {
        return {};
    }
    auto field = [](const char* s) { return std::string(s != nullptr ? s : ""); };
    return field(pw.pw_name) + ":" + field(pw.pw_passwd) + ":" + std::to_string(pw.pw_uid) + ":" +
           std::to_string(pw.pw_gid) + ":" + field(pw.pw_gecos) + ":" + field(pw.pw_dir) + ":" +
           field(pw.pw_shell) + "\n";
}

// A name that does not exist yet: the template's trailing "XXXXXX" replaced
// by letters and digits. Only a name is made (the callers create the file
// or directory themselves); "" for a template without the six X or when
// every try names something that exists.
std::string Clib_mktemp(string_view tmpl) {
    constexpr string_view kSuffix = "XXXXXX";
    constexpr string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    if (tmpl.size() < kSuffix.size() || !tmpl.ends_with(kSuffix)) return {};
    // Drawn from the system's entropy source, so that names can't be guessed.
    std::random_device rng;
    std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
    std::string name(tmpl);
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (std::size_t i = name.size() - kSuffix.size(); i < name.size(); ++i) {
            name[i] = kChars[pick(rng)];
        }
        struct stat st;
        if (lstat(name.c_str(), &st) != 0 && errno == ENOENT) return name;
    }
    return {};
}

void Clib_sleep(int32_t seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// Runs a user's command line through the command processor and returns
// its wait status in the C library's form (-1 when it cannot be run). The
// child-exit signal stays blocked while it waits, so no other reaper takes
// the command's status.
int32_t Clib_system(const char* command) {
    if (command == nullptr) return ::access("/bin/sh", X_OK) == 0;  // is there one at all
    std::optional<int> status = plat_run_shell(command);
    if (!status) return -1;
    return plat_status_signaled(*status) ? plat_status_code(*status) : *status;
}

constexpr CcallEntry kClibTable[] = {
    {"clib:Clib_exit", ccall_bind<&Clib_exit>()},
    {"clib:Clib_getcwd", ccall_bind<&Clib_getcwd>()},
    {"clib:Clib_getenv", ccall_bind<&Clib_getenv>()},
    {"clib:Clib_inenv", ccall_bind<&Clib_inenv>()},
    {"clib:Clib_putenv", ccall_bind<&Clib_putenv>()},
    {"clib:Clib_getlogin", ccall_bind<&Env_GetLogin>()},
    {"clib:Clib_getosuser", ccall_bind<&Clib_getosuser>()},
    {"clib:Clib_getpw", ccall_bind<&Clib_getpw>()},
    {"clib:Clib_mktemp", ccall_bind<&Clib_mktemp>()},
    {"clib:Clib_sleep", ccall_bind<&Clib_sleep>()},
    {"clib:Clib_system", ccall_bind<&Clib_system>()},
};

}  // namespace

void bindings_register_clib() {
    ccall_add_table(kClibTable);
}
