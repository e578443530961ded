// The program entry: the service or console mode, the common start-up and
// the dispatch to the role named by the service name.
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/path.h"
#include "base/product.h"
#include "kiv_ess/ess.h"
#include "platform/process.h"

namespace {

std::atomic<bool> g_stop{false};

// The handler only sets the flag; the role runners poll it.
void on_stop_signal(int) {
    g_stop = true;
}

void install_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

// Holds var/services/<name>.lock for the life of the service, so that one
// service name runs once per home.
Fd take_service_lock(const std::string& home, const std::string& name) {
    std::string dir = Path_AddName(Path_AddName(home, "var"), "services");
    ::mkdir(dir.c_str(), 0755);
    std::string path = Path_AddName(dir, name + ".lock");
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return Fd();
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd.get(), 0) == 0 && ::write(fd.get(), pid.data(), pid.size()) < 0)
        ess_Debug("Cannot record the service's pid in " + path);
    return fd;
}

// The home, the temporary directory and the debug level; false after the
// event that says why.
bool common_startup() {
    auto reg_home = ess_RegText("KIV_HOME");
    if (!reg_home || reg_home->empty()) {
        ess_Report(EV_NO_HOME_KEY, {prod_GetRegistryKey()});
        return false;
    }
    std::string temp = Path_AddName(*reg_home, "temp");
    if (::setenv("TMPDIR", temp.c_str(), 1) != 0) {
        ess_Report(EV_SETENV_FAILED, {"TMPDIR"});
        return false;
    }
    if (!Path_IsDir(temp) && ::mkdir(temp.c_str(), 0700) != 0 && errno != EEXIST) {
        ess_Report(EV_TEMP_DIR, {temp});
        return false;
    }
    ess_SetLogLevel(ess_RegNumber("DebugLevel").value_or(0));
    ess_Debug("g_szRegKIVVersionKey=\"" + prod_GetRegistryKey() + "\"");
    if (::setenv("KIV_HOME", reg_home->c_str(), 1) != 0) {
        ess_Report(EV_SETENV_FAILED, {"KIV_HOME"});
        return false;
    }
    ess_Debug("set KIV_HOME=\"" + *reg_home + "\"");
    return true;
}

void service_start(const std::string& name) {
    if (!common_startup()) return;
    std::size_t us = name.rfind('_');
    if (us == std::string::npos) {
        ess_Debug("Invalid Service Name " + name);
        ess_Report(EV_TEXT, {"Invalid Service Name " + name});
        return;
    }
    std::string role = name.substr(us + 1);
    EssLimits limits;
    if (::strcasecmp(role.c_str(), "Ess") == 0)
        ess_RunEss(limits);
    else
        ess_RunDaemon(role, limits);
}

}  // namespace

std::atomic<bool>& ess_StopFlag() {
    return g_stop;
}

void ess_RequestStop() {
    g_stop = true;
}

int ess_main(int argc, char** argv) {
    if (argc < 2) return 0;
    std::string first = argv[1];
    std::string name;
    if ((first[0] == '-' || first[0] == '/') && ::strcasecmp(first.c_str() + 1, "debug") == 0) {
        // Console mode: without a name there is nothing to run.
        if (argc < 3) return 0;
        name = argv[2];
    } else if (first[0] == '-' || first[0] == '/') {
        return 0;
    } else {
        name = first;
    }
    install_handlers();
    std::string home = prod_GetHome();
    // Without an event log the service does nothing.
    if (!ess_LogOpen(name, home)) return 0;
    Fd lock = take_service_lock(home, name);
    if (!lock.valid()) {
        ess_Report(EV_TEXT, {"The service " + name + " is running already in " + home});
    } else {
        service_start(name);
    }
    ess_Debug("about to shutdown log");
    ess_LogClose();
    return 0;
}
