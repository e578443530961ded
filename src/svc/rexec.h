// Remote command execution: commands on other hosts through the "exec"
// service (user name and password) and the "shell" service (trust between
// hosts, no password). One command on one connection with its whole output,
// or a script session that sends environment assignments and a command to a
// remote shell and fetches the command's exit status over a second
// connection.
//
// Failures return false, nullopt or -1; nothing is printed and nothing is
// pushed on the error stack: the callers report.
#pragma once

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "svc/netpass.h"

// ---- the hand-shakes ----------------------------------------------------------------
// Both return a connected socket (close-on-exec) that carries the remote
// command's input and output, or -1 with errno (ECONNREFUSED also when the
// server refuses the login; its reason is in *refusal when given). No second
// channel for standard error is asked for.

// "exec": user name and password.
int Net_Rexec(const char* host, int port, std::string_view user, std::string_view password,
              std::string_view command, std::string* refusal = nullptr);
// "shell": the local and the remote user; the server trusts this host.
int Net_Rcmd(const char* host, int port, std::string_view local_user, std::string_view remote_user,
             std::string_view command, std::string* refusal = nullptr);

// ---- passwords and connections -------------------------------------------------------

// The password argument of the connecting operations: a text (tried first,
// then the stored ones), none at all (host trust: the "shell" service), or
// the stored passwords only. It views the caller's text, which must outlive
// the call.
class NetPassword {
public:
    // A null text means host trust.
    NetPassword(const char* text)
        : kind_(text ? Kind::Text : Kind::HostTrust), text_(text ? text : "") {}
    NetPassword(const std::string& text) : kind_(Kind::Text), text_(text) {}
    static NetPassword StoredOnly() { return NetPassword(Kind::StoredOnly); }
    static NetPassword HostTrust() { return NetPassword(Kind::HostTrust); }

    bool is_text() const { return kind_ == Kind::Text; }
    bool is_host_trust() const { return kind_ == Kind::HostTrust; }
    bool is_stored_only() const { return kind_ == Kind::StoredOnly; }
    std::string_view text() const { return text_; }

private:
    enum class Kind { Text, HostTrust, StoredOnly };
    explicit NetPassword(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::string_view text_;
};

// A password that opens a connection: NET_NO_PASSWORD for host trust, the
// given text when it works, else the first stored one that works; nullopt
// when the host or the user can't be resolved or none works.
std::optional<std::string> Net_FindPassword(const char* host, const char* user,
                                            NetPassword password, int port);
bool Net_CheckPassword(const char* host, const char* user, NetPassword password, int port);
// True when a connection with the empty command can be opened (it is closed
// again).
bool Net_TryLogin(const char* host, const char* user, std::string_view password, int port);

// Connects with a resolved host, user and password (NET_NO_PASSWORD selects
// the "shell" service). With a command, runs it; without, opens a session
// with the host's shell and returns once the shell has echoed the marker.
// NET_DEFAULT_PORT means the service's own port; port 0 fails. The socket or
// -1.
int Net_Connect(const char* host, const char* user, std::string_view password, int port,
                const char* command);
// Resolves the host, the user and the password, then Net_Connect; -1 on any
// failure.
int Net_Open(const char* host, const char* user, NetPassword password, int port,
             const char* command);

// The command's whole output, cut at limit bytes, one trailing newline
// removed; nullopt when it can't be run or read.
std::optional<std::string> Net_RunCommand(const char* host, const char* user, NetPassword password,
                                          int port, const char* command, std::size_t limit = 65535);
// The output of "/bin/uname -s" / "/bin/uname -r" on the host.
std::optional<std::string> Net_GetRemoteSystem(const char* host, const char* user,
                                               NetPassword password, int port);
std::optional<std::string> Net_GetRemoteRelease(const char* host, const char* user,
                                                NetPassword password, int port);

// ---- the shells of the hosts ---------------------------------------------------------

struct NetShell {
    std::string host;
    std::string shell;
};
inline constexpr std::size_t NET_SHELL_CACHE_MAX = 10;

// The shell for a system name and release: "/usr/old/bin/sh" for HP-UX from
// release B.10.00 on, else "/bin/sh".
std::string Net_ChooseShell(std::string_view system, std::string_view release);
std::optional<NetShell> Net_FindShell(std::string_view host);
// Adds a host to the cache; when it is full, the new host replaces the last
// record.
NetShell Net_AddShell(std::string_view host, std::string_view shell);
NetShell Net_DefaultShell(std::string_view host);
// The cached shell of the host, else the one its system needs (asked over two
// connections and cached); nullopt when the system can't be asked.
std::optional<NetShell> Net_GetShell(const char* host, const char* user, std::string_view password,
                                     int port);
void Net_ClearShells();

// ---- script sessions -----------------------------------------------------------------

// Text of `value` quoted for a POSIX shell so that it is taken literally.
std::string Net_ShellQuote(std::string_view value);

enum class NetSend { Sent, Skipped, Failed };
// Sends one assignment "name=value" as name="value";export name. A text
// without "=" sends an empty line. Skipped (nothing sent) for a name of the
// exclusion list, a name that is not a shell identifier, and a quoted value
// over 1021 characters; Failed when the send fails.
NetSend Net_SendEnv(int sock, std::string_view assignment,
                    const std::vector<std::string>* exclude = nullptr);

struct NetSession {
    std::string host;
    std::string user;
    std::string password;  // the one that worked; wiped when the session ends
    int port = 0;
    std::time_t start = 0;
    int sock = -1;
    ~NetSession();
};
using NetSessionPtr = std::unique_ptr<NetSession>;

// Which environment a session sends: none, the whole environment of the
// process, or the given assignments.
struct NetEnvironment {
    bool whole = false;
    std::vector<std::string> entries;
    static NetEnvironment Whole() { return {true, {}}; }
};

// Starts the command in a shell session on the host, the shell writing its
// exit status to the session's status file; nullptr on failure.
NetSessionPtr Net_Start(const char* host, const char* user, NetPassword password, int port,
                        std::string_view command, const NetEnvironment& environment = {},
                        const std::vector<std::string>* exclude = nullptr);
// The next chunk of the session's output, at most max bytes; the byte count
// (0 at the end), negative on error.
long Net_Read(NetSession& session, char* buffer, std::size_t max);
// Reads the rest of the output, fetches and removes the status file; the
// command's exit status, -1 when it can't be had (also when the file is
// missing or holds no number). The session is freed.
int Net_Finish(NetSessionPtr session);
// The status file of a session on the remote host.
std::string Net_StatusFile(const NetSession& session);

// True when the directory exists on the host.
bool Net_IsRemoteDir(const char* host, const char* user, NetPassword password, int port,
                     std::string_view directory);
