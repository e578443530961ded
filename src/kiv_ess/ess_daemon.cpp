// The daemon roles: one long-lived child per service, its output copied into
// a time-stamped log, stopped politely through the router and then by
// signals to its process group.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include "base/path.h"
#include "base/product.h"
#include "crfc/crfc.h"
#include "crfc/router.h"
#include "emi/emi.h"
#include "kiv_ess/ess.h"
#include "platform/host.h"
#include "platform/process.h"

namespace {

using Clock = std::chrono::steady_clock;

struct DaemonDef {
    const char* role;
    const char* command_value;  // the registry value that replaces the built line
    const char* stop_module;    // null: no polite stop
    const char* stop_function;
};

const DaemonDef kDaemons[] = {
    {"router", "RouterCommand", "router", "router_stop"},
    {"objreg", "ObjRegCommand", "objreg", "objreg_stop"},
    {"server", "ServerCommand", nullptr, nullptr},
    {"helpsrv", "HelpSrvCommand", nullptr, nullptr},
};

const DaemonDef* find_daemon(std::string_view role) {
    for (const auto& d : kDaemons)
        if (role == d.role) return &d;
    return nullptr;
}

std::string home_path(std::string_view folder, std::string_view name) {
    return Path_AddName(Path_AddName(prod_GetHome(), folder), name);
}

std::string daemon_log(std::string_view role) {
    if (role == "router") return home_path("log", "kiv_router.log");
    if (role == "objreg")
        return home_path("log",
                         "kiv_objreg_" + host_computer_name().value_or("localhost") + ".log");
    if (role == "server") return home_path("log", "server.log");
    return home_path("log", "help_server.log");
}

// The built command lines of the interpreter daemons.
std::vector<std::string> interpreter_argv(std::string_view role) {
    std::vector<std::string> libs =
        role == "router" ? std::vector<std::string>{"rfclib.a", "libAPItq.a"}
                         : std::vector<std::string>{"objreglib.a", "rfclib.a", "libAPItq.a"};
    std::vector<std::string> argv{home_path("bin", "kiv_tqi")};
    for (const auto& lib : libs) {
        argv.push_back("-l");
        argv.push_back(home_path("lib", lib));
    }
    argv.push_back("-");
    if (role == "router") {
        argv.push_back("router");
        argv.push_back("main");
    } else {
        argv.push_back("objreg");
        argv.push_back("Wait_for_events");
    }
    return argv;
}

struct Started {
    EssChild child;
    int out_fd = -1;  // read end of the child's output
};

std::optional<Started> start_daemon(const DaemonDef& d) {
    std::string home = prod_GetHome();
    if (home.empty()) {
        ess_Report(EV_NO_HOME_ENV);
        return std::nullopt;
    }
    std::optional<std::vector<std::string>> argv = ess_RegCommand(d.command_value);
    EssIdentity who;  // the service's own account
    if (!argv) {
        if (std::string_view(d.role) == "router" || std::string_view(d.role) == "objreg") {
            argv = interpreter_argv(d.role);
        } else {
            // The Java web and help servers are not part of this home: only a
            // configured command line can run them.
            const char* port_value =
                std::string_view(d.role) == "server" ? "ServerPort" : "HelpSrvPort";
            if (!ess_RegNumber(port_value)) {
                ess_Report(EV_TEXT, {std::string_view(d.role) == "server"
                                         ? "Can not get server port number"
                                         : "Can not get help server port number"});
                return std::nullopt;
            }
            ess_Report(EV_TEXT, {std::string("The ") + d.role + " role needs the registry value " +
                                 d.command_value +
                                 ": this home has no Java server to build its command from."});
            return std::nullopt;
        }
    }
    if (!std::string_view(d.role).starts_with("router") &&
        !std::string_view(d.role).starts_with("objreg")) {
        // The Java servers run as the administrator.
        auto admin = ess_AdminIdentity(home);
        if (!admin) {
            ess_Report(EV_ADMIN_LOGON);
            return std::nullopt;
        }
        who = *admin;
        who.change = who.change && who.uid != ::geteuid();
    }
    EssEnv env = ess_OwnEnv();
    if (ess_LogLevel() > 0) {
        ess_EnvSet(env, "KIV_TRACE", "all");
        ess_EnvSet(env, "KIV_DEBUG", "1");
    }
    Fd rd, wr;
    if (!plat_pipe(rd, wr)) {
        ess_Debug("CreatePipe failed!");
        return std::nullopt;
    }
    ess_Debug("Command line: " + plat_join_command(*argv));
    int err = 0;
    auto child = ess_Start(*argv, env, who, -1, wr.get(), wr.get(),
                           ESS_NEW_GROUP | ESS_DIE_WITH_SERVICE, &err);
    if (!child) {
        ess_Debug(std::string("CreateProcess failed: ") + std::strerror(err));
        if (err == EACCES || err == EPERM) ess_Report(EV_ACCESS_DENIED);
        return std::nullopt;
    }
    child->release();
    Started s;
    s.child = std::move(*child);
    s.out_fd = rd.release();
    return s;
}

// Copies the child's output into its log until every writer is gone.
void log_output(int fd, std::string path) {
    bool at_start = true;
    char buf[1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        ess_WriteLogOutput(std::string_view(buf, static_cast<std::size_t>(n)), path, at_start);
    }
    ess_Debug("Ending logOutput");
    ::close(fd);
}

bool child_gone(pid_t pid, bool& reaped) {
    if (reaped) return true;
    int status;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) reaped = true;
    return reaped;
}

// The daemon's remote-call address: the router's own address for the
// router; for the others the registered process of that name whose pid is
// our child's.
std::optional<std::string> daemon_address(std::string_view role, pid_t pid) {
    if (role == "router") {
        std::string addr = Router_ReadAddress();
        if (addr.empty()) return std::nullopt;
        return addr;
    }
    ROUTER_ATTRS want;
    want.process = std::string(role);
    auto found = Router_Locate(want);
    if (!found) return std::nullopt;
    for (const auto& addr : *found) {
        auto attrs = Router_Attributes(addr.c_str());
        if (!attrs) continue;
        for (const auto& [k, v] : *attrs)
            if (k == "pid" && v == std::to_string(pid)) return addr;
    }
    return std::nullopt;
}

void stop_by_rfc(const DaemonDef& d, pid_t pid, bool& reaped, const EssLimits& limits) {
    ess_Debug(std::string("Stopping with RFC call to ") + d.stop_module + ":" + d.stop_function);
    EmiTag tag;
    // The router is asked where the daemon is, so the client must know it.
    tqcrfc_init(nullptr);
    auto addr = daemon_address(d.role, pid);
    if (!addr) {
        ess_Debug(std::string("get_proc_addr failed for ") + d.role);
        emi_clear(tag);
        return;
    }
    ess_Debug("Daemon address is " + *addr);
    for (int attempt = 0; attempt < 10 && !reaped; ++attempt) {
        if (!crfc_connected(addr->c_str()) && !crfc_connect(addr->c_str(), nullptr, nullptr)) {
            ess_Debug("crfc_connect failed");
            break;
        }
        if (!crfc_call_by_name(addr->c_str(), CrfcResult::none(), d.stop_module, d.stop_function,
                               {}, 10)) {
            ess_Debug("rfc call failed failed");
            break;
        }
        auto until = Clock::now() + limits.stop_try;
        while (!child_gone(pid, reaped) && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ess_Debug(reaped ? std::string(d.role) + " daemon stopped" : std::string("Timeout"));
    }
    crfc_free_conn(addr->c_str());
    emi_clear(tag);
}

void stop_daemon(const DaemonDef& d, pid_t pid, bool& reaped, const EssLimits& limits) {
    ess_Debug("Stopping daemon");
    if (d.stop_module) stop_by_rfc(d, pid, reaped, limits);
    if (child_gone(pid, reaped)) return;
    ess_Debug("Forcing termination of daemon");
    // The whole process group: whatever the daemon started goes with it.
    ::kill(-pid, SIGTERM);
    auto until = Clock::now() + std::chrono::seconds(5);
    while (!child_gone(pid, reaped) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!reaped) {
        ::kill(-pid, SIGKILL);
        while (!child_gone(pid, reaped)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

bool ess_WriteLogOutput(std::string_view piece, const std::string& path, bool& at_line_start) {
    int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_SYNC, 0644);
    if (fd < 0) {
        std::string text = "Failed to open log file " + path + " (" + std::strerror(errno) + ")";
        ess_Debug(text);
        ess_Report(EV_LOG_FILE, {text});
        return false;
    }
    std::string out;
    std::size_t at = 0;
    while (at < piece.size()) {
        if (at_line_start) {
            char stamp[64];
            std::time_t now = std::time(nullptr);
            std::tm tm{};
            localtime_r(&now, &tm);
            std::strftime(stamp, sizeof stamp, "%x %X  ", &tm);
            out += stamp;
        }
        std::size_t nl = piece.find('\n', at);
        std::size_t end = nl == std::string_view::npos ? piece.size() : nl;
        std::string_view line = piece.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out += line;
        out += "\r\n";
        // A piece that ends inside a line goes on in the next piece without a stamp.
        at_line_start = nl != std::string_view::npos;
        at = nl == std::string_view::npos ? piece.size() : nl + 1;
    }
    bool ok = true;
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::write(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ess_Debug("WriteFile failed for log file!");
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return ok;
}

void ess_RunDaemon(std::string_view role, const EssLimits& limits) {
    const DaemonDef* d = find_daemon(role);
    std::optional<Started> started = d ? start_daemon(*d) : std::nullopt;
    if (!started) {
        ess_Debug("Invalid Service Name " + std::string(role));
        ess_Report(EV_DAEMON_START, {std::string(role)});
        return;
    }
    pid_t pid = started->child.pid();
    std::thread logger(log_output, started->out_fd, daemon_log(role));
    ess_Report(EV_STARTED, {std::string(role)});
    bool reaped = false;
    while (!ess_StopFlag() && !child_gone(pid, reaped))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (reaped && !ess_StopFlag()) {
        ess_Report(EV_DAEMON_DIED, {std::string(role)});
        ess_RequestStop();
    }
    if (!reaped) stop_daemon(*d, pid, reaped, limits);
    logger.join();
}
