// Setting a product home up and running its daemons: what every program of
// the home expects to find installed (registry values, the account file, the
// administrator's records on the router, a default database server), and the
// start, stop and status of the router and the object registrar.
//
// Every operation works on the home named by KIV_HOME (prod_GetHome), is safe
// to repeat, and prints what went wrong together with what to do about it;
// it returns false after such a message. Only the administrator of the home
// (the owner of its directory) may change it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// ---- The home and its identity ---------------------------------------------

// The machine state directory of the home: <home>/var.
std::string setup_StateDir();
// The computer name of this machine ("localhost" when the system has none)
// and the name of this machine's default database server derived from it.
std::string setup_ComputerName();
std::string setup_ServerName();
// True when the process runs as the home's administrator; false after a
// message that names who must run the command.
bool setup_CheckAdministrator(std::string_view command);

// Holds the home's set-up lock (var/kiv_setup.lock) for its scope, so that
// two kiv_setup runs in one home take turns; held() is false after a message
// when the lock can't be had.
class SetupLock {
public:
    SetupLock();
    ~SetupLock();
    SetupLock(const SetupLock&) = delete;
    SetupLock& operator=(const SetupLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// ---- init ------------------------------------------------------------------

// Writes the registry values that the programs read: the product key (the
// home, the main database-server machine), the database server's
// environment, its administrator group and its connectivity entry. Values
// that name the home's directories are rewritten every time; the others are
// settings, written only when missing.
bool setup_WriteRegistry();
// The name of the database server's administrator group.
const char* setup_DbsaGroup();

// A new password of 24 letters and digits from the kernel's random source;
// nullopt when that source fails.
std::optional<std::string> setup_RandomPassword();

// Makes sure the administrator's account and the router posts
// "admin_user_info" and "user_domains_info" agree: an existing record is
// kept, a missing one is made with a random password; the account is made
// from the record when it is missing. Needs a router that answers.
bool setup_EnsureAdministrator();

// Installs what kivsrv expects of a home: the server environment values, the
// group key, the server's service and its account. False after a message.
bool setup_InstallServerService();
// Makes this machine's default database server with the dbspace "kiv" when
// it is missing (a new server is left off-line until start); an existing
// server only gains the dbspace if it lacks it.
bool setup_MakeDefaultServer();
// Takes the default server on-line or off-line; true at once for a home
// without one.
bool setup_SetServerMode(bool online);

// init: the registry, the administrator, the server's service and, unless
// no_server, the default database server. Starts the router for the time it needs when none runs.
bool setup_Init(bool no_server);

// ---- Daemons ---------------------------------------------------------------

// The services kiv_setup runs, in the order they start: the router and the
// object registrar, each kept running by a startup service of its role, and
// the startup service that starts engines for clients.
enum class Daemon : int { Router = 0, ObjReg = 1, Ess = 2 };
inline constexpr Daemon kDaemons[] = {Daemon::Router, Daemon::ObjReg, Daemon::Ess};

// "router", "objreg" or "ess".
const char* setup_DaemonName(Daemon d);
// The service name whose last "_"-part is its role: "kiv_router", ...
const char* setup_ServiceName(Daemon d);
// The service's command line: the home's kiv_ess and the service name.
std::vector<std::string> setup_DaemonArgv(Daemon d);
// The daemon's log in the home's log directory (for the startup service,
// what it writes to its console).
std::string setup_DaemonLog(Daemon d);
// Where its process is recorded: var/kiv_<name>.pid.
std::string setup_PidFile(Daemon d);

// A recorded process: its id and its start time in clock ticks after boot,
// so that a recycled id is never taken for it.
struct DaemonRecord {
    pid_t pid = 0;
    unsigned long long start_time = 0;
};
// The start time of a live process; nullopt when there is none (a zombie
// counts as gone).
std::optional<unsigned long long> setup_ProcessStartTime(pid_t pid);
std::optional<DaemonRecord> setup_ReadRecord(Daemon d);
// True when the recorded process is the one that still runs.
bool setup_RecordAlive(const DaemonRecord& rec);

// What the router says: whether it answered and where the registrar is.
struct RouterView {
    bool answers = false;
    std::string address;                    // the router's, from etc/_router.adr
    std::vector<std::string> objreg_addrs;  // registered object registrars
    std::vector<std::string> ess_addrs;     // registered startup services
};
// One look at the router, waiting at most timeout seconds for its answer.
RouterView setup_AskRouter(int timeout);

// Upper limits of the waits, in seconds.
struct SetupLimits {
    int start = 60;  // until the daemons answer
    int stop = 30;   // until they are gone after the polite call and SIGTERM
};

// Starts the daemon unless it answers already (an earlier one that no longer
// runs leaves stale files, which are cleared; one that answers although its
// recorded service process is gone is waited for until it ends) and waits
// until it answers.
bool setup_StartDaemon(Daemon d, const SetupLimits& limits);
// Stops the daemon and waits until it is gone; true at once when none runs.
bool setup_StopDaemon(Daemon d, const SetupLimits& limits);
// Starts the daemons that don't answer yet and waits until the router
// answers and the registrar is registered.
bool setup_StartDaemons(const SetupLimits& limits);
// Stops the services, the startup service first: SIGTERM to the recorded
// service, which stops its daemon politely and then by force, and SIGKILL past
// the limit. A daemon that kiv_setup did not start is asked to stop. Waits
// until they are gone.
bool setup_StopDaemons(const SetupLimits& limits);

// Ends every engine and client host of the home (SIGTERM, then SIGKILL
// past the stop limit) and says how many; false when one could not be ended.
bool setup_StopSessions(const SetupLimits& limits);

// start: the daemons, then the default database server on-line.
bool setup_Start(const SetupLimits& limits);
// stop: the home's sessions, the default database server off-line, then
// the daemons.
bool setup_Stop(const SetupLimits& limits);
// Prints what runs; true when everything does.
bool setup_Status();

// adduser: adds an account of the home with the password read from in (the
// first line, without its line end; it may not be empty).
bool setup_AddUser(std::string_view name, int in_fd);
