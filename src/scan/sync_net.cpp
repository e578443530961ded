#include "scan/sync_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/env.h"
#include "crfc/crfc.h"
#include "crfc/rfcaddr.h"
#include "crfc/router.h"
#include "svc/dbpath.h"

namespace {

int g_listen = -1;
ROUTER_ATTRS g_daemon_attrs;

void say(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
}

ROUTER_ATTRS record(std::string process, RouterPairs extra) {
    ROUTER_ATTRS a;
    a.extra = std::move(extra);
    a.process = std::move(process);
    a.user = Env_GetLogin();
    a.pid = std::to_string(getpid());
    return a;
}

// Seconds between looks at the router while the daemon waits for its client.
constexpr int ACCEPT_STEP = 10;

}  // namespace

int sync_create_socket(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        say("Can not create socket.\n");
        return -1;
    }
    int one = 1;
    if (port != 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        say("Set sock option SO_REUSEADDR failed.\n");
        ::close(fd);
        return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        say("bind() failed.\n");
        ::close(fd);
        return -1;
    }
    return fd;
}

int sync_daemon_listen() {
    int fd = sync_create_socket(0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || ::listen(fd, 5) != 0) {
        say("listen() failed.\n");
        ::close(fd);
        return -1;
    }
    int port = ntohs(sa.sin_port);
    g_daemon_attrs = record("kiv_sync_files_d", {{"host", Rfc_host_name()},
                                                 {"SyncFilePort", std::to_string(port)},
                                                 {"policy", "one_per_machine"}});
    if (!tqcrfc_init(&g_daemon_attrs)) {
        say("Cannot register the sync daemon with the router.\n");
        ::close(fd);
        return -1;
    }
    g_listen = fd;
    return port;
}

int sync_daemon_accept(int limit) {
    if (g_listen < 0) {
        say("No listening socket.\n");
        return -2;
    }
    std::time_t start = std::time(nullptr);
    while (limit <= 0 || std::time(nullptr) - start < limit) {
        int step = ACCEPT_STEP;
        if (limit > 0)
            step = std::min<int>(step, limit - static_cast<int>(std::time(nullptr) - start));
        pollfd p{g_listen, POLLIN, 0};
        int n = ::poll(&p, 1, std::max(step, 1) * 1000);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
            int fd = ::accept4(g_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) say("accept() failed. Ignore the connection ...\n");
            return fd;
        }
        if (!Router_IsConnected()) Router_Connect(&g_daemon_attrs);
        crfc_event_loop(-1);
    }
    return -1;
}

void sync_daemon_close() {
    if (g_listen >= 0) ::close(g_listen);
    g_listen = -1;
}

bool sync_rfc_init(std::string_view database) {
    static ROUTER_ATTRS attrs;
    attrs =
        record("kiv_sync_files", {{"host", Rfc_host_name()}, {"database", std::string(database)}});
    return tqcrfc_init(&attrs);
}

int sync_connect(const std::string& host, int port) {
    if (!sync_rfc_init("")) say("rfc init failed!\n");
    int fd = sync_create_socket(0);
    if (fd < 0) return -1;
    std::string ip = rfc_host_ip(host.c_str());
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (ip.empty()) {
        std::fprintf(stderr, "Unknow host name: %s\n", host.c_str());
    } else if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) {
        std::fprintf(stderr, "Bad ip address: %s\n", ip.c_str());
    } else {
        int rc;
        int tries = 0;
        do {
            rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        } while (rc != 0 && errno == EINTR && ++tries <= 5);
        if (rc == 0) return fd;
        std::fprintf(stderr, "Can not connect to: %s, port %d\n", host.c_str(), port);
    }
    std::fflush(stderr);
    ::close(fd);
    return -1;
}

int sync_start_remote_daemon(const std::string& source_dir) {
    if (!sync_rfc_init(source_dir)) {
        say("rfc init failed!\n");
        return -1;
    }
    auto server = dbutils_GetServer(source_dir);
    if (!server) {
        std::fprintf(stderr, "dbutils_getServer(%s) failed!\n", source_dir.c_str());
        std::fflush(stderr);
        return -1;
    }
    std::size_t slashes = server->find("//");
    std::size_t colon = slashes == std::string::npos ? slashes : server->find(':', slashes + 2);
    if (colon == std::string::npos || colon == slashes + 2) {
        std::fprintf(stderr, "Illegal server url address: %s!\n", server->c_str());
        std::fflush(stderr);
        return -1;
    }
    std::string host = server->substr(slashes + 2, colon - slashes - 2);
    ROUTER_ATTRS query;
    query.extra = {{"url", *server}};
    auto found = Router_Locate(query);
    if (!found || found->empty()) {
        std::fprintf(stderr, "Can not locate the server: %s!\n", server->c_str());
        std::fflush(stderr);
        return -1;
    }
    const std::string& addr = found->front();
    if (!crfc_connected(addr.c_str()) && !crfc_connect(addr.c_str(), nullptr, nullptr)) {
        std::fprintf(stderr, "Can not connect to the server %s (rfc_addr %s)!\n", server->c_str(),
                     addr.c_str());
        std::fflush(stderr);
        return -1;
    }
    std::int32_t port = 0;
    if (!crfc_call_by_name(addr.c_str(), CrfcResult::integral(BT_INTEGER, &port), "SyncFileHelper",
                           "startDaemon", {}, 0)) {
        say("Remote call failed!\n");
        return -1;
    }
    return sync_connect(host, port);
}
