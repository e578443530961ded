// The C calls that kiv_ci offers to its Taqen libraries, and the filter in
// front of the calls it serves.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/path.h"
#include "emi/emi.h"
#include "hosts/kiv_ci.h"
#include "hosts/kiv_ci_host.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tqc/bindings/fileio.h"
#include "tqc/exec/ccall.h"
#include "tqc/rfc/rfcserve.h"

namespace {

// The starter's descriptor: kiv start waits on its other end for the line
// with the session's address.
int ready_fd = -1;

// The session's own user, whom alone it serves. The session never changes
// its identity, so the kernel is asked once rather than on every command.
uid_t own_uid() {
    static const uid_t uid = ::geteuid();
    return uid;
}

// ---- the session's address file -----------------------------------------------------

// $HOME/.kiv/session: the address of the user's last session.
std::optional<std::string> addr_file_dir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    return Path_AddName(home, ".kiv");
}

// The folder exists afterwards as a real directory of the user's (a link
// in its place could send the file anywhere).
bool make_private_dir(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

// Replaces the file by one written beside it: no reader ever sees half an
// address. It is not synced: the address names a session of this boot,
// which no crash leaves running, and an empty file after one reads as no
// session, as the truth then is.
bool write_addr_file(const std::string& dir, std::string_view addr) {
    if (!make_private_dir(dir)) return false;
    std::string file = Path_AddName(dir, "session");
    std::string temp = file + "." + std::to_string(::getpid()) + ".new";
    ::unlink(temp.c_str());
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return false;
    bool ok = fs_write_all(fd.get(), std::string(addr) + "\n");
    ok = ::close(fd.release()) == 0 && ok;
    if (ok && ::rename(temp.c_str(), file.c_str()) == 0) return true;
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    return false;
}

// ---- the keys -----------------------------------------------------------------------

std::int32_t Ci_report_ready(std::string_view addr) {
    if (ready_fd < 0) return 1;  // started by hand: nobody waits for the line
    bool ok = fs_write_all(ready_fd, std::string(addr) + "\n");
    ::close(ready_fd);
    ready_fd = -1;
    return ok ? 1 : 0;
}

std::int32_t Ci_caller_is_owner() {
    const RfcRequest* request = rfcserve_current();
    if (request == nullptr || request->local) return 1;
    return request->peer_uid && *request->peer_uid == own_uid() ? 1 : 0;
}

std::string Ci_engine_start(const char* host, const char* user, const char* database,
                            const char* first, const char* last) {
    return ci_engine_start(host, user, database, first, last).value_or("");
}

std::string Ci_engine_run(const char* engine, DVAL* words) {
    return ci_engine_run(engine, words).value_or("");
}

std::int32_t Ci_write_addr_file(std::string_view addr) {
    std::optional<std::string> dir = addr_file_dir();
    if (!dir || !write_addr_file(*dir, addr)) {
        std::string where = dir ? Path_AddName(*dir, "session") : "$HOME/.kiv/session";
        EMI_PUSH(CI_SEVERITY, MSG_CI_ADDR_FILE, where, std::strerror(errno));
        return 0;
    }
    return 1;
}

// Removes the file when it still names this session: a later session of
// the user's may have replaced it.
std::int32_t Ci_delete_addr_file(std::string_view addr) {
    std::optional<std::string> dir = addr_file_dir();
    if (!dir) return 1;
    std::string file = Path_AddName(*dir, "session");
    std::string text = Tqcio_read_file_impl(file.c_str());
    if (text != std::string(addr) + "\n") return 1;
    return ::unlink(file.c_str()) == 0 || errno == ENOENT ? 1 : 0;
}

std::string Ci_tty_read(CCALLREC& rec, std::string_view prompt, std::int32_t echo) {
    std::optional<std::string> line = ci_tty_read_line(prompt, echo != 0);
    if (!line) {
        bindings_refuse(rec, errno == ENODATA ? "the input ended" : "no terminal to read from");
        return "";
    }
    return std::move(*line);
}

// There is no help viewer on this system.
std::int32_t Cihelp_winhelp(std::string_view keyword) {
    EmiTag tag;
    EMI_PUSH(CI_SEVERITY, MSG_CI_NO_HELP, keyword);
    emi_flush(tag);
    return 0;
}

template <auto Fn>
bool guarded(CCALLREC& rec, std::span<const CcallArg> args) {
    bindings_refused_reset();
    bool ok = ccall_bind<Fn>()(rec, args);
    return ok && !bindings_refused();
}

constexpr CcallEntry kCiTable[] = {
    {"ci:Ci_report_ready", ccall_bind<&Ci_report_ready>()},
    {"ci:Ci_caller_is_owner", ccall_bind<&Ci_caller_is_owner>()},
    {"ci:Ci_engine_start", ccall_bind<&Ci_engine_start>()},
    {"ci:Ci_engine_run", ccall_bind<&Ci_engine_run>()},
    {"ci:Ci_write_addr_file", ccall_bind<&Ci_write_addr_file>()},
    {"ci:Ci_delete_addr_file", ccall_bind<&Ci_delete_addr_file>()},
    {"ci:Ci_tty_read", guarded<&Ci_tty_read>},
    {"cihelp:Cihelp_winhelp", ccall_bind<&Cihelp_winhelp>()},
};

}  // namespace

void ci_register_calls() {
    ccall_add_table(kCiTable);
}

void ci_take_ready_fd() {
    const char* value = std::getenv("KIV_READY_FD");
    if (value != nullptr) {
        char* end = nullptr;
        long fd = std::strtol(value, &end, 10);
        if (*value != '\0' && *end == '\0' && fd > STDERR_FILENO && fd < 65536 &&
            ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) == 0) {
            ready_fd = static_cast<int>(fd);
        }
    }
    ::unsetenv("KIV_READY_FD");
}

bool ci_serve_request(const RfcRequest& request, std::string& reply) {
    bool own = request.local || (request.peer_uid && *request.peer_uid == own_uid());
    if (!own &&
        !(request.header.module == "ciserver" && request.header.function == "kiv_command")) {
        // The session serves its own user only; the refusal is answered
        // without a result.
        std::string line = "Refused a call of " + Rfc_log_text(request.header.module, 64) + ":" +
                           Rfc_log_text(request.header.function, 64) + " from " +
                           Rfc_log_text(request.caller, 64) + "\n";
        Tqcio_log_message_impl(stdout, line);
        reply.clear();
        return true;
    }
    return exec_rfc_serve(request, reply);
}
