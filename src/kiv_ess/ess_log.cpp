// The service's event log and its message table, and the registry values of
// the product key that the roles read.
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/path.h"
#include "base/product.h"
#include "base/security.h"
#include "kiv_ess/ess.h"
#include "platform/process.h"

namespace {

enum class EvType { Info, Warning, Error };

struct EventRow {
    std::uint32_t id;
    EvType type;
    const char* text;
};

const EventRow kEvents[] = {
    {EV_STARTED, EvType::Info, "%1 service has started"},
    {EV_DEBUG, EvType::Info, "DebugMessage:%n%1"},
    {EV_RESET, EvType::Info, "Resetting ESS."},
    {EV_LOGON_REFUSED, EvType::Error,
     "Could not logon %1 user.%nSome common possible causes are:%nIncorrect password enter by "
     "client.%nThe user does not exist on the same domain as the CM administrator user.%nThe "
     "user does not have local logon rights on this engine server machine."},
    {EV_NO_HOME_KEY, EvType::Error,
     "Could not get the KIV_HOME registry value from key %1.%nPlease run kiv_diag_nt.exe and "
     "check your installation procedure."},
    {EV_SETENV_FAILED, EvType::Error, "Could not set the %1 environment variable."},
    {EV_NO_ADMIN_INFO, EvType::Error,
     "Could not get CM administrator user information.%nIs the router running?%nPlease run kiv "
     "monitor or kiv_diag_nt.exe and check your installation procedure."},
    {EV_ADMIN_LOGON, EvType::Error,
     "Could not logon as CM administrator user.%nSome common possible causes are:%nIncorrect "
     "password used during installation.%nThe CM administrator password has been changed.%nThe "
     "CM administrator does not have the privilige to logon locally.%nPlease run kivadm.exe on "
     "the main server to update the CM administrator info and/or run usrmgr to check the CM "
     "administrator's privilige on this machine."},
    {EV_LOG_FILE, EvType::Error,
     "Cannot create %1 log file.%nPlease check if the directory exists and the security "
     "permission allows the CM administrator and administrators to read and write in it."},
    {EV_DAEMON_START, EvType::Error,
     "%1 daemon couldn't be started.%nPlease check the previous eventlog entries and check the "
     "associated \r\nlog file in %kiv_home%\\log directory for the cause."},
    {EV_DAEMON_DIED, EvType::Error,
     "%1 daemon process stopped unexpectedly.%nPlease check the previous eventlog entries and "
     "check the associated \r\nlog file in %kiv_home%\\log directory for the cause"},
    {EV_SEND_FAILED, EvType::Error,
     "The attempt to send data to client failed.%nAre you running with a supported version of "
     "WinSock?"},
    {EV_RECV_FAILED, EvType::Error,
     "The attempt to read data from client failed.%nAre you running with a supported version of "
     "WinSock?"},
    {EV_NO_MEMORY, EvType::Error,
     "The attempt to allocate more heap memory failed.%nPlease close some running application."},
    {EV_LISTEN, EvType::Error,
     "The attempt to create a listen socket failed.%nAre you running with a supported version "
     "of WinSock?"},
    {EV_DBINFO_OPEN, EvType::Error,
     "Could not open the dbfile %1.%nPlease check if the file exists also check if the share "
     "and file permission\r\npermits access by the CM administrator."},
    {EV_DBINFO_KEY, EvType::Error,
     "The dbinfo file (%1) is missing some critical information.%nPlease check your database "
     "creation procedure."},
    {EV_FATAL, EvType::Error, "Fatal Assert%n%1"},
    {EV_NONFATAL, EvType::Error, "Nonfatal Assert%n%1"},
    {EV_NO_HOME_ENV, EvType::Error,
     "Could not get the KIV_HOME environment value.%nPlease run kiv_diag_nt.exe and check your "
     "installation procedure."},
    {EV_PROTOCOL, EvType::Error,
     "A client is using a unsupported version of RES protocol.%nPlease run kiv_diag_nt.exe and "
     "check your installation procedure."},
    {EV_ACCESS_DENIED, EvType::Error,
     "Could not start the kiv_engine process due to security reason.%nPlease check if the CM "
     "administrator has execution right in %KIV_HOME% and all its subdirectories, and "
     "WINNT\\SYSTEM32."},
    {EV_WEB_DIR, EvType::Error, "Could not create the log directory for a web session."},
    {EV_VERSION, EvType::Error,
     "Database have version %1, which is not compatible with program version (%2).%nPlease "
     "check the installation of your program."},
    {EV_TEMP_DIR, EvType::Error, "Could not create the temp directory %1."},
    {0xC000001E, EvType::Error, "Failed to create windows station for sessions (%1)."},
    {EV_PROBE_START, EvType::Error, "Failed to execute the command (%1)."},
    {EV_PROBE_FAILED, EvType::Error, "Command executing failed - (%1).%n%2"},
    {EV_TEXT, EvType::Error, "%1"},
};

const EventRow* find_event(std::uint32_t id) {
    for (const auto& row : kEvents)
        if (row.id == id) return &row;
    return nullptr;
}

const char* type_name(EvType t) {
    switch (t) {
        case EvType::Info:
            return "Information";
        case EvType::Warning:
            return "Warning";
        case EvType::Error:
            return "Error";
    }
    return "Error";
}

// Reports come from the role's threads; one line is written at a time.
std::mutex g_log_mutex;
int g_log_fd = -1;
std::string g_source;
std::string g_path;
std::atomic<int> g_level{0};

// The log is kept below this size: beyond it the file becomes
// "<log>.1" (replacing the one before) and a new one begins. Every service
// of the home appends to the same file, so each one notices when another
// has rotated it.
constexpr off_t kLogCap = 1024 * 1024;
// One string of a report, after escaping.
constexpr std::size_t kArgCap = 512;

int open_log(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// Whether the log's name still leads to the file that is open as mine.
bool name_is_mine(const struct stat& mine) {
    struct stat now;
    return ::stat(g_path.c_str(), &now) == 0 && now.st_ino == mine.st_ino &&
           now.st_dev == mine.st_dev;
}

// Makes g_log_fd the file the log's name leads to now; keeps the open one
// when that cannot be opened.
bool follow_name() {
    int fd = open_log(g_path);
    if (fd < 0) return false;
    ::close(g_log_fd);
    g_log_fd = fd;
    return true;
}

// Makes g_log_fd the current file with room for size more bytes.
void keep_bounded(std::size_t size) {
    struct stat mine;
    if (::fstat(g_log_fd, &mine) != 0) return;
    if (!name_is_mine(mine)) {
        // Another service rotated it (or it was removed): follow the name.
        if (!follow_name() || ::fstat(g_log_fd, &mine) != 0) return;
    }
    if (mine.st_size + static_cast<off_t>(size) <= kLogCap) return;
    // One rotation at a time among the services; the one that comes second
    // finds the name on a new file and only follows it.
    if (::flock(g_log_fd, LOCK_EX) != 0) return;
    if (name_is_mine(mine)) ::rename(g_path.c_str(), (g_path + ".1").c_str());
    ::flock(g_log_fd, LOCK_UN);
    follow_name();
}

}  // namespace

std::string ess_LogText(std::string_view text, std::size_t cap) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char ch : text) {
        if (out.size() >= cap) {
            out += "...";
            break;
        }
        switch (ch) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (ch < 0x20 || ch == 0x7f) {
                    out += "\\x";
                    out += kHex[ch >> 4];
                    out += kHex[ch & 15];
                } else {
                    out += static_cast<char>(ch);
                }
        }
    }
    return out;
}

std::string ess_MaskSecrets(std::string_view text, std::string_view password) {
    static constexpr const char* kOptions[] = {"-pw", "/pw", "-password", "/password", "-passwd"};
    auto is_option = [](std::string_view w) {
        for (const char* o : kOptions)
            if (w.size() == std::strlen(o) && ::strncasecmp(w.data(), o, w.size()) == 0)
                return true;
        return false;
    };
    std::string out;
    bool mask_next = false;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find_first_of(" \t", at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view word = text.substr(at, end - at);
        std::size_t eq = word.find('=');
        if (mask_next && !word.empty()) {
            out += "****";
            mask_next = false;
        } else if (eq != std::string_view::npos && is_option(word.substr(0, eq))) {
            out.append(word.substr(0, eq + 1)).append("****");
        } else if (!password.empty() && word.find(password) != std::string_view::npos) {
            out += "****";
        } else {
            out += word;
            mask_next = is_option(word);
        }
        std::size_t next = text.find_first_not_of(" \t", end);
        if (next == std::string_view::npos) next = text.size();
        out.append(text.substr(end, next - end));
        at = next;
    }
    return out;
}

std::optional<std::string> ess_EventText(std::uint32_t id, const std::vector<std::string>& args) {
    const EventRow* row = find_event(id);
    if (!row) return std::nullopt;
    std::string out;
    for (const char* p = row->text; *p; ++p) {
        if (*p == '%' && p[1] == 'n') {
            out += ' ';
            ++p;
        } else if (*p == '%' && (p[1] == '1' || p[1] == '2')) {
            std::size_t i = static_cast<std::size_t>(p[1] - '1');
            if (i < args.size()) out += args[i];
            ++p;
        } else if (*p == '\r' || *p == '\n') {
            // Line breaks inside a text would split the entry.
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += *p;
        }
    }
    return out;
}

std::string ess_EventLogPath(std::string_view home) {
    return Path_AddName(Path_AddName(home, "log"), "kiv_ess_events.log");
}

bool ess_LogOpen(std::string_view source, std::string_view home) {
    std::lock_guard lock(g_log_mutex);
    if (g_log_fd >= 0) return false;
    std::string path = ess_EventLogPath(home);
    g_log_fd = open_log(path);
    if (g_log_fd < 0) {
        std::fprintf(stderr, "RegisterEventSource failed for %.*s\n",
                     static_cast<int>(source.size()), source.data());
        return false;
    }
    g_source = source;
    g_path = path;
    return true;
}

void ess_LogClose() {
    std::lock_guard lock(g_log_mutex);
    if (g_log_fd >= 0) ::close(g_log_fd);
    g_log_fd = -1;
}

int ess_LogLevel() {
    return g_level;
}

void ess_SetLogLevel(int level) {
    g_level = level;
}

void ess_Report(std::uint32_t id, const std::vector<std::string>& raw) {
    // A string may come from a client: one line of bounded length, always.
    std::vector<std::string> args;
    for (const auto& a : raw) args.push_back(ess_LogText(a, id == EV_DEBUG ? 1023 : kArgCap));
    for (const auto& a : args) std::printf("%s\n", a.c_str());
    std::fflush(stdout);
    const EventRow* row = find_event(id);
    std::string text = ess_EventText(id, args).value_or("");
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    char head[96];
    std::lock_guard lock(g_log_mutex);
    if (g_log_fd < 0) return;
    std::snprintf(head, sizeof head, "%s %s 0x%08X ", stamp,
                  type_name(row ? row->type : EvType::Error), id);
    std::string line = head + g_source + ": " + text + "\r\n";
    keep_bounded(line.size());
    // One write per entry, so that entries of several services never mix.
    [[maybe_unused]] auto n = ::write(g_log_fd, line.data(), line.size());
}

void ess_Debug(std::string_view text) {
    if (g_level < 1) return;
    ess_Report(EV_DEBUG, {std::string(text)});
}

// ---- Registry ----------------------------------------------------------------

std::optional<std::string> ess_RegText(std::string_view name) {
    auto v = Registry_Read("", HKEY_LOCAL_MACHINE, prod_GetRegistryKey(), name, 8000);
    if (v && !v->empty() && v->back() == '\0') v->pop_back();
    return v;
}

std::optional<std::int32_t> ess_RegNumber(std::string_view name) {
    auto v = Registry_Read("", HKEY_LOCAL_MACHINE, prod_GetRegistryKey(), name, 64);
    if (!v) return std::nullopt;
    // A number stored as a 32-bit value is four bytes, least significant first;
    // one written as text is read as decimal.
    if (v->size() == 4 && (v->find_first_not_of("0123456789") != std::string::npos)) {
        std::uint32_t n = 0;
        for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<unsigned char>((*v)[i]);
        return static_cast<std::int32_t>(n);
    }
    try {
        return static_cast<std::int32_t>(std::stol(*v));
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::vector<std::string>> ess_RegCommand(std::string_view name) {
    auto text = ess_RegText(name);
    if (!text) return std::nullopt;
    auto words = plat_split_command(*text);
    if (words.empty()) return std::nullopt;
    return words;
}
