// Remote commands: the two hand-shakes, connections, shells, script sessions.
#include "svc/rexec.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/env.h"
#include "platform/host.h"
#include "svc/secret.h"

namespace {

constexpr std::string_view kMarker = "!Net@API#delim$\n";
constexpr std::size_t kMaxQuotedValue = 1021;
constexpr std::size_t kUnameLimit = 511;
constexpr std::size_t kAnswerLimit = 256;

std::vector<NetShell> g_shells;

// ---- sockets ----------------------------------------------------------------------------

int connect_tcp(const char* host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host, service.c_str(), &hints, &found) != 0 || !found) {
        errno = EHOSTUNREACH;
        return -1;
    }
    int fd = -1;
    int saved = ECONNREFUSED;
    for (addrinfo* a = found; a; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        saved = errno;
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    if (fd < 0) errno = saved;
    return fd;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Sends a text and its terminating zero byte.
bool send_text(int fd, std::string_view text) {
    std::string block(text);
    block += '\0';
    return send_all(fd, block);
}

long read_some(int fd, char* buffer, std::size_t max) {
    for (;;) {
        ssize_t n = read(fd, buffer, max);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

// Reads until the end of the connection or limit bytes; nullopt on an error.
std::optional<std::string> read_all(int fd, std::size_t limit) {
    std::string out;
    char chunk[4096];
    while (out.size() < limit) {
        long n = read_some(fd, chunk, std::min(sizeof chunk, limit - out.size()));
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
}

// The common hand-shake: no port for standard error, then the fields, each
// ended by a zero byte; the server answers with byte 0, or byte 1 and its
// reason up to a line end.
int handshake(const char* host, int port, std::initializer_list<std::string_view> fields,
              std::string* refusal) {
    int fd = connect_tcp(host, port);
    if (fd < 0) return -1;
    std::string request("0", 2);
    for (std::string_view f : fields) {
        request.append(f);
        request += '\0';
    }
    bool sent = send_all(fd, request);
    svc_Wipe(request);
    char c = 0;
    if (!sent || read_some(fd, &c, 1) != 1) {
        close(fd);
        errno = ECONNRESET;
        return -1;
    }
    if (c == 0) return fd;
    std::string reason;
    while (read_some(fd, &c, 1) == 1 && c != '\n' && reason.size() < 1024) reason += c;
    if (refusal) *refusal = reason;
    close(fd);
    errno = ECONNREFUSED;
    return -1;
}

// Reads one byte at a time until the marker arrived in a row.
bool await_marker(int fd) {
    std::size_t matched = 0;
    char c;
    while (matched < kMarker.size()) {
        if (read_some(fd, &c, 1) != 1) return false;
        if (c == kMarker[matched]) {
            ++matched;
        } else {
            matched = c == kMarker[0] ? 1 : 0;
        }
    }
    return true;
}

std::optional<std::string> run_connected(const char* host, const char* user,
                                         std::string_view password, int port, const char* command,
                                         std::size_t limit) {
    int fd = Net_Connect(host, user, password, port, command);
    if (fd < 0) return std::nullopt;
    auto out = read_all(fd, limit);
    if (close(fd) != 0 || !out) return std::nullopt;
    if (!out->empty() && out->back() == '\n') out->pop_back();
    return out;
}

bool is_identifier(std::string_view name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

// The value in double quotes, with every character that the shell still
// interprets there escaped.
std::string double_quote(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// The session's status, strictly a decimal number and a line end: a missing
// file, an error text or a partial answer is no status.
int parse_status(std::string_view answer) {
    if (!answer.empty() && answer.back() == '\n') answer.remove_suffix(1);
    if (answer.empty() || answer.size() > 10) return -1;
    int value = 0;
    for (char c : answer) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::string local_host() {
    return host_name().value_or("localhost").substr(0, NET_NAME_MAX);
}

}  // namespace

// ---- hand-shakes ------------------------------------------------------------------------

int Net_Rexec(const char* host, int port, std::string_view user, std::string_view password,
              std::string_view command, std::string* refusal) {
    return handshake(host, port, {user, password, command}, refusal);
}

int Net_Rcmd(const char* host, int port, std::string_view local_user, std::string_view remote_user,
             std::string_view command, std::string* refusal) {
    return handshake(host, port, {local_user, remote_user, command}, refusal);
}

// ---- passwords and connections -------------------------------------------------------

std::optional<std::string> Net_FindPassword(const char* host, const char* user,
                                            NetPassword password, int port) {
    auto name = Net_GetHostName(host);
    auto login = Net_GetUser(user);
    if (!name || name->empty() || !login || login->empty()) return std::nullopt;
    if (password.is_host_trust()) return std::string(NET_NO_PASSWORD);
    if (password.is_text() && Net_TryLogin(name->c_str(), login->c_str(), password.text(), port))
        return std::string(password.text());
    for (std::size_t i = 0; i < Net_CountPasswords(); ++i) {
        auto scrambled = Net_GetEncodedPassword(i);
        if (!scrambled) break;
        auto plain = Net_DecodePassword(*scrambled);
        if (!plain) continue;
        if (Net_TryLogin(name->c_str(), login->c_str(), *plain, port)) return plain;
        svc_Wipe(*plain);
    }
    return std::nullopt;
}

bool Net_CheckPassword(const char* host, const char* user, NetPassword password, int port) {
    auto found = Net_FindPassword(host, user, password, port);
    if (!found) return false;
    svc_Wipe(*found);
    return true;
}

bool Net_TryLogin(const char* host, const char* user, std::string_view password, int port) {
    int fd = Net_Connect(host, user, password, port, "");
    if (fd < 0) return false;
    close(fd);
    return true;
}

int Net_Connect(const char* host, const char* user, std::string_view password, int port,
                const char* command) {
    if (!host || !user) return -1;
    bool trust = password == NET_NO_PASSWORD;
    std::string remote;
    if (command) {
        remote = command;
    } else {
        auto shell = Net_GetShell(host, user, password, port);
        remote = shell ? shell->shell : Net_DefaultShell(host).shell;
    }
    if (port == NET_DEFAULT_PORT) port = Net_GetPort(trust ? "shell" : "exec", "tcp");
    if (port <= 0 || port > 0xFFFF) return -1;
    int fd = trust ? Net_Rcmd(host, port, user, user, remote)
                   : Net_Rexec(host, port, user, password, remote);
    if (fd < 0 || command) return fd;
    std::string echo = "/bin/echo ";
    echo += kMarker;
    if (!send_text(fd, echo) || !await_marker(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

int Net_Open(const char* host, const char* user, NetPassword password, int port,
             const char* command) {
    auto name = Net_GetHostName(host);
    auto login = Net_GetUser(user);
    if (!name || !login) return -1;
    auto found = Net_FindPassword(name->c_str(), login->c_str(), password, port);
    if (!found) return -1;
    WipeOnExit wipe(*found);
    return Net_Connect(name->c_str(), login->c_str(), *found, port, command);
}

std::optional<std::string> Net_RunCommand(const char* host, const char* user, NetPassword password,
                                          int port, const char* command, std::size_t limit) {
    int fd = Net_Open(host, user, password, port, command);
    if (fd < 0) return std::nullopt;
    auto out = read_all(fd, limit);
    if (close(fd) != 0 || !out) return std::nullopt;
    if (!out->empty() && out->back() == '\n') out->pop_back();
    return out;
}

std::optional<std::string> Net_GetRemoteSystem(const char* host, const char* user,
                                               NetPassword password, int port) {
    return Net_RunCommand(host, user, password, port, "/bin/uname -s", kUnameLimit);
}

std::optional<std::string> Net_GetRemoteRelease(const char* host, const char* user,
                                                NetPassword password, int port) {
    return Net_RunCommand(host, user, password, port, "/bin/uname -r", kUnameLimit);
}

// ---- shells ---------------------------------------------------------------------------

namespace {

struct ShellRow {
    std::string_view system;  // empty: any system
    std::string_view release;
    std::string_view shell;
};

constexpr ShellRow kShells[] = {
    {"HP-UX", "B.10.00", "/usr/old/bin/sh"},
    {"", "", "/bin/sh"},
};

}  // namespace

std::string Net_ChooseShell(std::string_view system, std::string_view release) {
    for (const ShellRow& row : kShells)
        if (row.system.empty() || (row.system == system && release >= row.release))
            return std::string(row.shell);
    return "/bin/sh";
}

std::optional<NetShell> Net_FindShell(std::string_view host) {
    for (const NetShell& s : g_shells)
        if (s.host == host) return s;
    return std::nullopt;
}

NetShell Net_AddShell(std::string_view host, std::string_view shell) {
    NetShell record{std::string(host.substr(0, NET_NAME_MAX)), std::string(shell)};
    if (g_shells.size() < NET_SHELL_CACHE_MAX) {
        g_shells.push_back(record);
    } else {
        g_shells.back() = record;
    }
    return record;
}

NetShell Net_DefaultShell(std::string_view host) {
    return {std::string(host.substr(0, NET_NAME_MAX)), "/bin/sh"};
}

std::optional<NetShell> Net_GetShell(const char* host, const char* user, std::string_view password,
                                     int port) {
    if (!host) return std::nullopt;
    if (auto cached = Net_FindShell(host)) return cached;
    auto system = run_connected(host, user, password, port, "/bin/uname -s", kUnameLimit);
    if (!system) return std::nullopt;
    auto release = run_connected(host, user, password, port, "/bin/uname -r", kUnameLimit);
    if (!release) return std::nullopt;
    return Net_AddShell(host, Net_ChooseShell(*system, *release));
}

void Net_ClearShells() {
    g_shells.clear();
}

// ---- sessions ---------------------------------------------------------------------------

std::string Net_ShellQuote(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

NetSend Net_SendEnv(int sock, std::string_view assignment,
                    const std::vector<std::string>* exclude) {
    std::size_t eq = assignment.find('=');
    if (eq == std::string_view::npos)
        return send_text(sock, "\n") ? NetSend::Sent : NetSend::Failed;
    std::string_view name = assignment.substr(0, eq);
    if (exclude)
        for (const std::string& e : *exclude)
            if (e == name) return NetSend::Skipped;
    // The name reaches the shell as it stands, so only an identifier may go.
    if (!is_identifier(name)) return NetSend::Skipped;
    std::string quoted = double_quote(assignment.substr(eq + 1));
    if (quoted.size() > kMaxQuotedValue) return NetSend::Skipped;
    std::string line(name);
    line += '=';
    line += quoted;
    line += ";export ";
    line += name;
    line += '\n';
    return send_text(sock, line) ? NetSend::Sent : NetSend::Failed;
}

NetSession::~NetSession() {
    svc_Wipe(password);
    if (sock >= 0) close(sock);
}

std::string Net_StatusFile(const NetSession& session) {
    return "/tmp/.Net." + local_host() + "." + std::to_string(getpid()) + "." +
           std::to_string(static_cast<std::int32_t>(session.start));
}

NetSessionPtr Net_Start(const char* host, const char* user, NetPassword password, int port,
                        std::string_view command, const NetEnvironment& environment,
                        const std::vector<std::string>* exclude) {
    auto name = Net_GetHostName(host);
    auto login = Net_GetUser(user);
    if (!name || !login) return nullptr;
    auto found = Net_FindPassword(name->c_str(), login->c_str(), password, port);
    if (!found) return nullptr;
    auto session = std::make_unique<NetSession>();
    session->host = *name;
    session->user = *login;
    session->password = std::move(*found);
    session->port = port;
    session->start = std::time(nullptr);
    session->sock = Net_Connect(name->c_str(), login->c_str(), session->password, port, nullptr);
    if (session->sock < 0) return nullptr;

    auto send_one = [&](const std::string& entry) {
        return Net_SendEnv(session->sock, entry, exclude) != NetSend::Failed;
    };
    if (environment.whole) {
        for (auto entry = Env_GetFirst(); entry; entry = Env_GetNext())
            if (!send_one(*entry)) return nullptr;
    } else {
        for (const std::string& entry : environment.entries)
            if (!send_one(entry)) return nullptr;
    }
    std::string status = "\n/bin/echo $? > " + Net_ShellQuote(Net_StatusFile(*session));
    if (!send_text(session->sock, command) || !send_text(session->sock, status) ||
        !send_text(session->sock, "\nexit\n"))
        return nullptr;
    return session;
}

long Net_Read(NetSession& session, char* buffer, std::size_t max) {
    if (session.sock < 0 || max == 0) return -1;
    long n = read_some(session.sock, buffer, max);
    return n;
}

int Net_Finish(NetSessionPtr session) {
    if (!session || session->sock < 0) return -1;
    char discard[256];
    long n;
    while ((n = read_some(session->sock, discard, sizeof discard)) > 0) {
    }
    if (n < 0) return -1;
    int fd = Net_Connect(session->host.c_str(), session->user.c_str(), session->password,
                         session->port, nullptr);
    if (fd < 0) return -1;
    std::string file = Net_ShellQuote(Net_StatusFile(*session));
    std::string script = "/bin/cat " + file + "\n/bin/rm -f " + file + "\nexit\n";
    std::optional<std::string> answer;
    if (send_all(fd, script)) answer = read_all(fd, kAnswerLimit);
    close(fd);
    if (!answer) return -1;
    return parse_status(*answer);
}

bool Net_IsRemoteDir(const char* host, const char* user, NetPassword password, int port,
                     std::string_view directory) {
    std::string test = "[ -d " + Net_ShellQuote(directory) + " ]";
    auto session = Net_Start(host, user, password, port, test);
    return session && Net_Finish(std::move(session)) == 0;
}
