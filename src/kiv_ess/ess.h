// The engine startup service: one program installed under several service
// names. The text after the last "_" of the name picks the role: "Ess"
// (any case) serves the remote-execution protocol that starts engines and
// commands for clients; "router", "objreg", "server" and "helpsrv" each keep
// one daemon running for as long as the service runs.
//
// A service here is a supervised process holding the lock file
// var/services/<name>.lock of its home; SIGTERM (or Ctrl-C in console mode)
// stops it. Its event log is the file log/kiv_ess_events.log of the home.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv_ess/ess_fair.h"

// ---- Events ----------------------------------------------------------------

// The event numbers of the service's message table.
enum EssEvent : std::uint32_t {
    EV_STARTED = 0x00000002,
    EV_DEBUG = 0x40000001,
    EV_RESET = 0x4000001D,
    EV_LOGON_REFUSED = 0x8000000C,
    EV_NO_HOME_KEY = 0xC0000003,
    EV_SETENV_FAILED = 0xC0000004,
    EV_NO_ADMIN_INFO = 0xC0000005,
    EV_ADMIN_LOGON = 0xC0000006,
    EV_LOG_FILE = 0xC0000007,
    EV_DAEMON_START = 0xC0000008,
    EV_DAEMON_DIED = 0xC0000009,
    EV_SEND_FAILED = 0xC000000D,
    EV_RECV_FAILED = 0xC000000E,
    EV_NO_MEMORY = 0xC000000F,
    EV_LISTEN = 0xC0000010,
    EV_DBINFO_OPEN = 0xC0000011,
    EV_DBINFO_KEY = 0xC0000012,
    EV_FATAL = 0xC0000013,
    EV_NONFATAL = 0xC0000014,
    EV_NO_HOME_ENV = 0xC0000015,
    EV_PROTOCOL = 0xC0000016,
    EV_ACCESS_DENIED = 0xC0000017,
    EV_WEB_DIR = 0xC0000018,
    EV_VERSION = 0xC0000019,
    EV_TEMP_DIR = 0xC000001A,
    EV_PROBE_START = 0xC000001F,
    EV_PROBE_FAILED = 0xC0000020,
    EV_TEXT = 0xC0000021,
};

// The text of an event with %1 and %2 replaced by the strings and each line
// break "%n" by a blank; nullopt for a number the table lacks.
std::optional<std::string> ess_EventText(std::uint32_t id, const std::vector<std::string>& args);

// The event log of the process: opened once under the service name; reports
// before that, or after a failed open, go nowhere but standard output.
bool ess_LogOpen(std::string_view source, std::string_view home);
void ess_LogClose();
// Debug level from the registry value "DebugLevel": above 0 debug texts are
// logged and children get KIV_TRACE=all and KIV_DEBUG=1.
int ess_LogLevel();
void ess_SetLogLevel(int level);
// Reports an event: each string on standard output, then one line in the log.
void ess_Report(std::uint32_t id, const std::vector<std::string>& args = {});
// A debug text (cut to 1023 characters), logged only at level 1 or more.
void ess_Debug(std::string_view text);
// A text as one line of the log: line ends, tabs and other control bytes
// escaped ("\n", "\t", "\x1b"), cut after cap bytes with "...". Every string
// of a report passes through it, so no text makes a line of its own.
std::string ess_LogText(std::string_view text, std::size_t cap);
// A command line with its passwords masked: the word after -pw, /pw,
// -password, /password or -passwd (or the value after "=" of one), and every
// word that holds the given password, become "****".
std::string ess_MaskSecrets(std::string_view text, std::string_view password);
// The log file of a home. It is kept below 1 MiB: beyond that it becomes
// "<file>.1", replacing the one before.
std::string ess_EventLogPath(std::string_view home);

// ---- Configuration ---------------------------------------------------------

// A value of the product key of the registry; nullopt when absent.
std::optional<std::string> ess_RegText(std::string_view name);
std::optional<std::int32_t> ess_RegNumber(std::string_view name);
// A command-line value ("RouterCommand", "EssCommand", ...) split into its
// words; nullopt when absent or empty.
std::optional<std::vector<std::string>> ess_RegCommand(std::string_view name);

// Upper limits of the service's waits; tests shorten them.
struct EssLimits {
    std::chrono::milliseconds retry{10000};    // administrator logon, router registration
    std::chrono::milliseconds login{10000};    // from accept to a complete login; never renewed
    std::chrono::milliseconds idle{120000};    // a logged-on client that sends nothing
    std::chrono::milliseconds stop_try{1000};  // a daemon's answer to one polite stop
    std::chrono::milliseconds reset{60000};    // a "Reset:" that cannot log the administrator on
    std::size_t buffer_cap = 64 * 1024;        // unanswered bytes of one client
    EssFairLimits fair;                        // slots per peer, delays after failed logons
};

// ---- Identities ------------------------------------------------------------

// Who a started process runs as. With change unset it keeps the service's
// own identity; otherwise it drops to uid, gid and groups for good.
struct EssIdentity {
    bool change = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string name;   // the system user's login name
    std::string home;   // its home directory
    std::string shell;  // its login shell
};

// The identity of a system user. The service can become another user only
// as the superuser; as anyone else only its own user is given, and any other
// fails with EPERM. ENOENT when there is no such system user.
std::optional<EssIdentity> ess_IdentityOf(std::string_view user);
// The administrator of the home: the owner of its directory.
std::optional<EssIdentity> ess_AdminIdentity(std::string_view home);

// ---- Process records -------------------------------------------------------

// What a client asked to change in a started program's environment, in
// order, last setting of a name winning; an empty value removes the name.
class EssProcRecord {
public:
    static constexpr std::size_t kMaxEntries = 1024;
    // False when the record already holds kMaxEntries names.
    bool set(std::string_view name, std::string_view value);
    const std::vector<std::pair<std::string, std::string>>& settings() const { return set_; }

private:
    std::vector<std::pair<std::string, std::string>> set_;
};

// Environment blocks as NAME=value texts.
using EssEnv = std::vector<std::string>;
// The service's own environment.
EssEnv ess_OwnEnv();
// Sets (or, with an empty value, removes) a variable of a block.
void ess_EnvSet(EssEnv& env, std::string_view name, std::string_view value);
std::optional<std::string> ess_EnvGet(const EssEnv& env, std::string_view name);
// The block in the order given to a process: sorted without regard to case.
void ess_EnvSort(EssEnv& env);

// What the client may pass to an engine, which runs as the administrator:
// trace and diagnostic switches and locale settings. Everything else that a
// client sets is left out without a word.
bool ess_EngineMayInherit(std::string_view name);

// A started child that waits for its release before it runs its program, so
// that the service's reply always precedes the program's own output.
class EssChild {
public:
    EssChild() = default;
    EssChild(EssChild&& other) noexcept;
    EssChild& operator=(EssChild&& other) noexcept;
    ~EssChild();  // abandons a child that was never released
    pid_t pid() const { return pid_; }
    // Lets the child run its program; false when it could not be told.
    bool release();
    // Ends a child that was never released and reaps it.
    void abandon();

private:
    friend std::optional<EssChild> ess_Start(const std::vector<std::string>&, const EssEnv&,
                                             const EssIdentity&, int, int, int, int, int*);
    pid_t pid_ = -1;
    int go_fd_ = -1;
};

enum EssStartFlags : int {
    ESS_NEW_GROUP = 1,         // a process group of its own, so that it is stopped as one
    ESS_DIE_WITH_SERVICE = 2,  // killed when the starting thread's process ends
    // The block's TMPDIR, of the form "<dir>.XXXXXX", is made by the child
    // once it runs as its user: <dir> itself when it is (or can be made)
    // the user's private directory, else a new private one from the pattern.
    ESS_OWN_TMPDIR = 4,
};

// The TMPDIR pattern of a user's programs (see ESS_OWN_TMPDIR).
std::string ess_TmpDirPattern(uid_t uid);

// Starts argv[0] (looked up in the block's PATH when it holds no "/") with
// the block, the identity and the given standard handles (-1: /dev/null).
// The child drops its identity, checks that the program can be run,
// reports, and then waits for release(). nullopt with the child's or the
// fork's error in *err.
std::optional<EssChild> ess_Start(const std::vector<std::string>& argv, const EssEnv& env,
                                  const EssIdentity& who, int in, int out, int err_fd, int flags,
                                  int* err);

// ---- Roles -----------------------------------------------------------------

// Set by SIGTERM, SIGINT or a stop request; every role runner polls it.
std::atomic<bool>& ess_StopFlag();
void ess_RequestStop();

// The daemon role runner; returns when the daemon ended or the service stops.
void ess_RunDaemon(std::string_view role, const EssLimits& limits);
// The remote-execution role runner.
void ess_RunEss(const EssLimits& limits);

// Appends a piece of a daemon's output to its log: each line stamped with
// the date and time at its start and ended by CR LF. at_line_start carries
// over between pieces.
bool ess_WriteLogOutput(std::string_view piece, const std::string& path, bool& at_line_start);

// The program entry: argv as main receives it. The exit code is always 0.
int ess_main(int argc, char** argv);
