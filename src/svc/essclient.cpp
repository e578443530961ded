// The startup-service client: locating the service through the router, the
// logon record, and the two requests a client makes.
#include "svc/essclient.h"

#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "crfc/crfc.h"
#include "crfc/router.h"
#include "emi/emi.h"
#include "platform/host.h"
#include "svc/netpass.h"
#include "svc/secret.h"

namespace {

// Closes a socket at the end of the scope.
struct Sock {
    int fd = -1;
    ~Sock() {
        if (fd >= 0) ::close(fd);
    }
};

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The service's 4-byte reply, least significant byte first.
std::optional<std::int32_t> read_status(int fd) {
    unsigned char b[4];
    std::size_t got = 0;
    while (got < 4) {
        ssize_t n = ::recv(fd, b + got, 4 - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<std::int32_t>(std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 |
                                     std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24);
}

// Sends one command and reads its status; nullopt when either fails.
std::optional<std::int32_t> command(int fd, std::string_view name, std::string_view arg) {
    std::string text = std::string(name) + std::string(arg) + '\0';
    bool sent = send_all(fd, text);
    svc_Wipe(text);
    if (!sent) return std::nullopt;
    return read_status(fd);
}

int connect_to(const EssLocation& where) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string port = std::to_string(where.port);
    if (::getaddrinfo(where.host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return -3;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ::freeaddrinfo(found);
        return -5;
    }
    int rc;
    do rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
    while (rc != 0 && errno == EINTR);
    ::freeaddrinfo(found);
    if (rc != 0) {
        ::close(fd);
        return -5;
    }
    return fd;
}

// Logs on, retrying with the .netrc entry of the host after a refusal.
int logon(const EssLocation& where, std::string_view host, std::string_view user,
          std::string* password, int* sock) {
    int status = res_EssConnect(where, user, *password, sock);
    if (status != RES_STATUS_LOGON) return status;
    std::string h(host);
    auto entry = Net_ReadNetrc(h.c_str());
    if (!entry || !entry->login || !entry->password) return status;
    status = res_EssConnect(where, *entry->login, *entry->password, sock);
    if (status == RES_STATUS_OK) {
        svc_Wipe(*password);
        *password = *entry->password;
    }
    return status;
}

// The mode to use: an unknown one is -1 (status 3), without network.
int resolve_mode(int mode, std::string_view host) {
    if (mode == RES_MODE_AUTO) return res_CheckEss(host);
    return mode == RES_MODE_ESS || mode == RES_MODE_REXEC ? mode : -1;
}

std::optional<EssLocation> locate(std::string_view host, int* status) {
    auto where = res_FindEss(host);
    if (!where) *status = RES_STATUS_NO_HOST;
    return where;
}

}  // namespace

std::string res_LoginRecord(std::string_view user, std::string_view password) {
    std::string rec("KIV_ESS HEADER\0\1\0", 17);
    rec.append(user);
    rec.push_back('\0');
    rec.append(password);
    rec.push_back('\0');
    return rec;
}

std::string res_DbDirOf(std::string_view dbpath) {
    std::string path(dbpath);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::size_t slash = path.rfind('/');
    std::string_view last = slash == std::string::npos ? std::string_view(path)
                                                       : std::string_view(path).substr(slash + 1);
    if (last == "db") return path;
    return path + "/db";
}

std::optional<EssLocation> res_FindEss(std::string_view host) {
    EmiTag tag;
    bool joined = false;
    if (!Router_IsConnected()) {
        ROUTER_ATTRS me;
        me.process = "kiv_seng";
        if (!tqcrfc_init(nullptr) || !Router_Connect(&me)) {
            emi_clear(tag);
            return std::nullopt;
        }
        joined = true;
    }
    ROUTER_ATTRS want;
    want.process = "kiv_ess";
    auto records = Router_QueryAll(want);
    // "localhost" and "." are this machine, whose service registers under
    // the computer name.
    std::string name(host);
    if (::strcasecmp(name.c_str(), "localhost") == 0 || name == ".")
        name = host_computer_name().value_or(name);
    std::optional<EssLocation> found;
    for (const auto& rec : records.value_or(std::vector<RouterPairs>{})) {
        bool match = false;
        for (const auto& [k, v] : rec)
            if ((k == "ComputerName" || k == "host") && ::strcasecmp(v.c_str(), name.c_str()) == 0)
                match = true;
        if (!match) continue;
        EssLocation where;
        bool any = false;
        for (const auto& [k, v] : rec) {
            if (::strcasecmp(k.c_str(), "essport") == 0) {
                where.port = static_cast<std::uint16_t>(std::atoi(v.c_str()));
                any = true;
            } else if (::strcasecmp(k.c_str(), "host") == 0) {
                where.host = v;
                any = true;
            }
        }
        if (any && where.port != 0 && !where.host.empty()) found = where;
        break;
    }
    if (joined) Router_Disconnect();
    emi_clear(tag);
    return found;
}

int res_CheckEss(std::string_view host) {
    return res_FindEss(host) ? RES_MODE_ESS : RES_MODE_REXEC;
}

int res_EssConnect(const EssLocation& where, std::string_view user, std::string_view password,
                   int* sock) {
    if (sock) *sock = -1;
    Sock s;
    s.fd = connect_to(where);
    if (s.fd < 0) return -s.fd;
    std::string rec = res_LoginRecord(user, password);
    bool sent = send_all(s.fd, rec);
    svc_Wipe(rec);
    if (!sent) return RES_STATUS_CONNECTION;
    auto status = read_status(s.fd);
    if (!status) return RES_STATUS_CONNECTION;
    if (*status == RES_STATUS_REFUSED) return RES_STATUS_LOGON;
    if (*status == RES_STATUS_OK && sock) {
        *sock = s.fd;
        s.fd = -1;
    }
    return *status;
}

int res_ValidateDBDir(int mode, std::string_view host, std::string_view user, std::string* password,
                      std::string_view dbpath, std::string_view ui_dir) {
    mode = resolve_mode(mode, host);
    if (mode < 0) return RES_STATUS_NO_HOST;
    if (mode == RES_MODE_REXEC)
        return res_RexecValidateDBDir(host, user, *password, dbpath, ui_dir);
    int status = RES_STATUS_OK;
    auto where = locate(host, &status);
    if (!where) return status;
    Sock s;
    status = logon(*where, host, user, password, &s.fd);
    if (status != RES_STATUS_OK) return status;
    auto reply = command(s.fd, "ValidateDBDir:", res_DbDirOf(dbpath));
    if (!reply) return RES_STATUS_CONNECTION;
    return *reply == RES_STATUS_REFUSED ? RES_STATUS_BAD_DBDIR : *reply;
}

int res_StartEngine(int mode, std::string_view host, std::string_view user, std::string* password,
                    std::string_view cmdline, const std::vector<std::string>& env) {
    mode = resolve_mode(mode, host);
    if (mode < 0) return RES_STATUS_NO_HOST;
    if (mode == RES_MODE_REXEC) return res_RexecStartEngine(host, user, *password, cmdline, env);
    int status = RES_STATUS_OK;
    auto where = locate(host, &status);
    if (!where) return status;
    Sock s;
    status = logon(*where, host, user, password, &s.fd);
    if (status != RES_STATUS_OK) return status;
    for (const auto& entry : env) {
        if (::strncasecmp(entry.c_str(), "KIV_HOME=", 9) == 0) continue;
        // The status is not looked at: a refused setting does not stop the start.
        if (!command(s.fd, "SetEnv:", entry)) return RES_STATUS_CONNECTION;
    }
    auto reply = command(s.fd, "StartEngine:", cmdline);
    if (!reply) return RES_STATUS_CONNECTION;
    if (*reply == RES_STATUS_REFUSED) return RES_STATUS_START_REFUSED;
    if (*reply != RES_STATUS_OK) return *reply;
    char buf[1023];
    for (;;) {
        ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;
        if (n < 0) {
            if (errno == ECONNRESET) break;
            std::printf("Net read failed with error %d.", errno);
            std::fflush(stdout);
            return RES_STATUS_CONNECTION;
        }
        std::fwrite(buf, 1, static_cast<std::size_t>(n), stdout);
        std::fflush(stdout);
    }
    return RES_STATUS_OK;
}
