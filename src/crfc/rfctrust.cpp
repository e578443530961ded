// Whom the home trusts, judged by the socket: root, the administrator (the
// owner of the home) and this process's own user on this host, and
// connections from the hosts the administrator lists in etc/trusted_hosts.
// Everybody else is a stranger, and so is every datagram's sender, whose
// address proves nothing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/path.h"
#include "base/product.h"
#include "crfc/rfc_state.h"
#include "crfc/rfctrace.h"
#include "platform/fs.h"
#include "platform/users.h"

namespace {

// Host names and IPs of etc/trusted_hosts, one or more per line, "#"
// starting a comment, resolved to IPv4 addresses. The file counts only when
// the administrator or root owns it and nobody else may write it.
std::vector<std::string> trusted_host_ips(std::optional<uid_t> admin) {
    std::string path = Path_Join(Path_Join(prod_GetHome(), "etc"), "trusted_hosts");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {};
    struct stat st {};
    std::optional<std::string> text;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 022) == 0 &&
        (st.st_uid == 0 || (admin && st.st_uid == *admin)))
        text = fs_read_all(fd);
    close(fd);
    std::vector<std::string> ips;
    if (!text) return ips;
    std::size_t pos = 0;
    while (pos < text->size()) {
        std::size_t end = text->find('\n', pos);
        if (end == std::string::npos) end = text->size();
        std::string line = text->substr(pos, end - pos);
        pos = end + 1;
        line = line.substr(0, line.find('#'));
        std::size_t at = 0;
        while ((at = line.find_first_not_of(" \t\r", at)) != std::string::npos) {
            std::size_t stop = line.find_first_of(" \t\r", at);
            std::string host = line.substr(at, stop - at);
            at = stop;
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) continue;
            for (addrinfo* a = found; a; a = a->ai_next) {
                char buf[INET_ADDRSTRLEN];
                auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
                if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) ips.emplace_back(buf);
            }
            freeaddrinfo(found);
        }
    }
    return ips;
}

}  // namespace

bool rfc_peer_trusted(std::optional<uid_t> uid, std::string_view ip) {
    // Root and the own user need no look-up of the home's owner: a session's
    // clients are its own user's processes.
    if (uid && (*uid == 0 || *uid == geteuid())) return true;
    std::optional<uid_t> admin = users_administrator_uid(prod_GetHome());
    if (uid) return admin && *uid == *admin;
    // Only a connection proves its IP.
    if (ip.empty()) return false;
    for (const std::string& trusted : trusted_host_ips(admin))
        if (trusted == ip) return true;
    return false;
}

bool Rfc_peer_trusted(std::optional<uid_t> uid, std::string_view ip) {
    return rfc_peer_trusted(uid, ip);
}

std::string Rfc_log_text(std::string_view text, std::size_t max) {
    return rfc_printable(text, max);
}
