// Address strings and host discovery.
#include "crfc/rfcaddr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/path.h"
#include "base/product.h"
#include "crfc/rfctrace.h"
#include "emi/emi.h"
#include "platform/host.h"

namespace {

struct HostState {
    bool discovered = false;
    bool ok = false;
    std::string name;
    std::vector<std::string> ips;
    // The first IPv4 address the resolver gave for name at the discovery:
    // what an address that names this host resolves to first.
    std::string name_ip;
    bool ignore_read = false;
    std::vector<std::string> ignore;
    bool debug = false;
};

HostState& host() {
    static HostState h;
    return h;
}

std::vector<std::string_view> split_colons(std::string_view text) {
    std::vector<std::string_view> parts;
    parts.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), ':')) + 1);
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = text.find(':', start);
        if (colon == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
}

std::optional<int> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    int port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port > 65535) return std::nullopt;
    return port;
}

std::string errno_text(int err) {
    return std::strerror(err);
}

// Every IPv4 address of a host name in resolver order; empty when unknown.
std::vector<std::string> ips_of_name(const char* name, int* gai_error = nullptr) {
    std::vector<std::string> ips;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &res);
    if (gai_error) *gai_error = rc;
    if (rc != 0) return ips;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        auto* sa = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
        std::string ip = rfc_ip_text(*sa);
        bool dup = false;
        for (const auto& seen : ips) dup = dup || seen == ip;
        if (!dup) ips.push_back(ip);
    }
    freeaddrinfo(res);
    return ips;
}

std::optional<std::string> reverse_lookup(const std::string& ip) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return std::nullopt;
    char name[NI_MAXHOST];
    int rc = getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, name, sizeof name, nullptr, 0,
                         NI_NAMEREQD);
    if (rc != 0) {
        if (host().debug) EMI_PUSH(EMI_WARNING, MSG_RFC_GETHOSTBYADDR, gai_strerror(rc));
        return std::nullopt;
    }
    return std::string(name);
}

void read_ignore_list() {
    HostState& h = host();
    if (h.ignore_read) return;
    h.ignore_read = true;
    std::string text;
    if (const char* v = std::getenv("KIV_IP_IGNORE")) {
        text = v;
        rfc_trace("KIV_IP_IGNORE variable specified: '%s'", v);
    } else {
        std::string path = Path_Join(Path_Join(prod_GetHome(), "etc"), "kiv_ip_ignore");
        if (FILE* f = std::fopen(path.c_str(), "re")) {
            char buf[1025];
            std::size_t n = std::fread(buf, 1, 1024, f);
            std::fclose(f);
            buf[n] = '\0';
            text.assign(buf, std::strcspn(buf, "\r\n"));
            rfc_trace("Get KIV_IP_IGNORE variable from kiv_ip_ignore file.");
        } else {
            rfc_trace("Can not read from kiv_ip_ignore file.");
        }
    }
    if (text.empty()) return;
    for (std::string_view ip : split_colons(text))
        if (!ip.empty()) h.ignore.emplace_back(ip);
    rfc_trace("%d ignored ip addresses.", static_cast<int>(h.ignore.size()));
    for (const auto& ip : h.ignore) rfc_trace("IP addresses ignored: '%s'", ip.c_str());
}

bool ignored(const std::string& ip) {
    for (const auto& skip : host().ignore)
        if (skip == ip) return true;
    return false;
}

bool is_loopback(const std::string& ip) {
    return ip.rfind("127.", 0) == 0;
}

// The IPv4 addresses of the interfaces that are up and not loopback: what a
// host whose name resolves to loopback only is reachable by. Every process
// that calls out asks this once; the interface list of the socket layer
// answers it without the link statistics a full interface dump gathers.
std::vector<std::string> interface_ips() {
    std::vector<std::string> ips;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ips;
    std::vector<ifreq> reqs(16);
    ifconf conf{};
    for (;;) {
        conf.ifc_len = static_cast<int>(reqs.size() * sizeof(ifreq));
        conf.ifc_req = reqs.data();
        if (ioctl(fd, SIOCGIFCONF, &conf) != 0) {
            close(fd);
            return ips;
        }
        // A full buffer may have cut the list short: asked again, larger.
        if (static_cast<std::size_t>(conf.ifc_len) < reqs.size() * sizeof(ifreq)) break;
        if (reqs.size() >= 4096) break;
        reqs.resize(reqs.size() * 2);
    }
    std::size_t count = static_cast<std::size_t>(conf.ifc_len) / sizeof(ifreq);
    for (std::size_t i = 0; i < count; ++i) {
        const ifreq& entry = reqs[i];
        if (entry.ifr_addr.sa_family != AF_INET) continue;
        ifreq flags{};
        std::memcpy(flags.ifr_name, entry.ifr_name, sizeof flags.ifr_name);
        if (ioctl(fd, SIOCGIFFLAGS, &flags) != 0) continue;
        if (!(flags.ifr_flags & IFF_UP) || (flags.ifr_flags & IFF_LOOPBACK)) continue;
        sockaddr_in sa{};
        std::memcpy(&sa, &entry.ifr_addr, sizeof sa);
        std::string ip = rfc_ip_text(sa);
        bool dup = false;
        for (const auto& seen : ips) dup = dup || seen == ip;
        if (!dup) ips.push_back(std::move(ip));
    }
    close(fd);
    return ips;
}

bool discover_from_alt(HostState& h) {
    const char* alt = std::getenv("KIV_IP_ALT");
    if (!alt || !*alt) return false;
    if (std::strlen(alt) >= RFC_IP_STORE) {
        EMI_PUSH(EMI_WARNING, MSG_RFC_IP_ALT_TOO_LONG, alt);
        return false;
    }
    if (!Rfc_ip_is_local(alt)) return false;  // MSG_RFC_IP_NOT_LOCAL pushed
    auto name = reverse_lookup(alt);
    if (!name) return false;
    h.name = *name;
    h.ips.assign(1, alt);
    rfc_trace("[%s] host (%s) using IP address from environment variable %s (%s)", alt,
              h.name.c_str(), "KIV_IP_ALT", alt);
    return true;
}

bool discover(HostState& h) {
    rfc_trace("[%s] fetching host name", "");
    if (discover_from_alt(h)) return true;
    auto host = host_name();
    if (!host) {
        EMI_PUSH(EMI_WARNING, MSG_RFC_GETHOSTNAME, errno_text(errno));
        return false;
    }
    const char* name = host->c_str();
    h.name = name;
    int gai = 0;
    std::vector<std::string> found = ips_of_name(name, &gai);
    if (found.empty()) {
        EMI_PUSH(EMI_WARNING, MSG_RFC_GETHOSTBYNAME, name,
                 gai ? gai_strerror(gai) : "no IPv4 address");
        return false;
    }
    h.name_ip = found.front();
    read_ignore_list();
    bool only_loopback = true;
    for (const auto& ip : found) only_loopback = only_loopback && is_loopback(ip);
    if (only_loopback)
        for (auto& ip : interface_ips()) found.push_back(std::move(ip));
    for (const auto& ip : found) {
        if (ignored(ip)) continue;
        if (!rfc_add_ip(ip)) return false;
        rfc_trace("[%s] host (%s) has IP address (%s)", ip.c_str(), name, ip.c_str());
    }
    return true;
}

}  // namespace

std::string rfc_ip_text(const sockaddr_in& sa) {
    // The four octets in network order, each in decimal: written here, since
    // a new process that names its connection's end once would otherwise
    // bring the C library's general formatting in for it.
    const auto* octet = reinterpret_cast<const unsigned char*>(&sa.sin_addr.s_addr);
    char text[INET_ADDRSTRLEN];
    char* end = text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) *end++ = '.';
        end = std::to_chars(end, text + sizeof text, octet[i]).ptr;
    }
    return std::string(text, static_cast<std::size_t>(end - text));
}

void rfc_set_addr_debug(bool on) {
    host().debug = on;
}

bool rfc_init_host() {
    HostState& h = host();
    if (h.discovered) return true;
    h.discovered = true;
    h.ok = discover(h);
    return h.ok;
}

const std::vector<std::string>& rfc_own_ips() {
    return host().ips;
}
void rfc_set_own_ips(std::vector<std::string> ips) {
    host().ips = std::move(ips);
}

bool rfc_add_ip(std::string_view ip) {
    HostState& h = host();
    for (const auto& have : h.ips)
        if (have == ip) return true;
    std::size_t used = 0;
    for (const auto& have : h.ips) used += have.size() + 1;
    if (h.ips.size() >= RFC_MAX_OWN_IPS || used + ip.size() + 1 > RFC_IP_STORE) {
        std::string so_far = rfc_join_list(0);
        std::string shown = so_far.size() >= 50 ? so_far.substr(0, 50) : std::string(ip);
        EMI_PUSH(EMI_WARNING, MSG_RFC_ADDRESS_TOO_LONG, std::to_string(RFC_IP_STORE), shown);
        return false;
    }
    h.ips.emplace_back(ip);
    return true;
}

std::string rfc_join_list(int port) {
    const HostState& h = host();
    std::string out = h.name + ":" + std::to_string(port);
    for (const auto& ip : h.ips) out += ":" + ip;
    return out;
}

std::string Rfc_host_name() {
    return rfc_init_host() ? host().name : std::string();
}

std::string Rfc_host_addr() {
    if (!rfc_init_host() || host().ips.empty()) return {};
    return host().ips.front();
}

std::optional<std::string> Rfc_host_unalias(const char* name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0) {
        EMI_PUSH(EMI_WARNING, MSG_RFC_GETHOSTBYNAME, name, gai_strerror(rc));
        return std::nullopt;
    }
    std::string canon = res->ai_canonname ? res->ai_canonname : name;
    freeaddrinfo(res);
    return canon;
}

std::string rfc_host_ip(const char* name) {
    // This host's own name was resolved when the host was discovered.
    const HostState& h = host();
    if (h.ok && !h.name_ip.empty() && h.name == name) return h.name_ip;
    auto ips = ips_of_name(name);
    return ips.empty() ? std::string() : ips.front();
}

std::string Rfc_hostaddr_from_name(const char* name) {
    int gai = 0;
    auto ips = ips_of_name(name, &gai);
    if (ips.empty()) {
        EMI_PUSH(EMI_WARNING, MSG_RFC_GETHOSTBYNAME, name,
                 gai ? gai_strerror(gai) : "no IPv4 address");
        return {};
    }
    return ips.front();
}

bool rfc_is_dotted_ip(std::string_view text) {
    int dots = 0;
    char prev = '.';
    for (char c : text) {
        if (c == '.') {
            if (prev == '.') return false;
            ++dots;
        } else if (c < '0' || c > '9') {
            return false;
        }
        prev = c;
    }
    return dots == 3 && prev != '.';
}

std::optional<RfcAddrParts> rfc_split_addr_quiet(std::string_view addr) {
    if (addr.empty() || addr.size() > RFC_ADDR_MAX) return std::nullopt;
    if (addr.find(':') == std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> parts = split_colons(addr);
    auto port = parse_port(parts[1]);
    if (!port) return std::nullopt;
    RfcAddrParts out;
    out.port = *port;
    out.ips.reserve(parts.size() - 1);
    if (rfc_is_dotted_ip(parts[0]))
        out.ips.emplace_back(parts[0]);
    else
        out.host = std::string(parts[0]);
    for (std::size_t i = 2; i < parts.size(); ++i)
        if (!parts[i].empty()) out.ips.emplace_back(parts[i]);
    return out;
}

std::optional<RfcAddrParts> rfc_split_addr(std::string_view addr) {
    auto parts = rfc_split_addr_quiet(addr);
    if (!parts) EMI_PUSH(EMI_WARNING, MSG_RFC_BAD_ADDRESS, addr);
    return parts;
}

int Rfc_get_addr_port(std::string_view addr) {
    std::size_t colon = addr.find(':');
    if (colon == std::string_view::npos) return -1;
    return std::atoi(std::string(addr.substr(colon + 1)).c_str());
}

bool Rfc_addrs_equal(const char* a, const char* b) {
    if (!a || !b) return a == b;
    std::string_view sa(a), sb(b);
    bool ca = sa.find(':') != std::string_view::npos, cb = sb.find(':') != std::string_view::npos;
    if (!ca && !cb) return sa == sb;
    auto pa = rfc_split_addr_quiet(sa);
    if (!pa) return sa == sb;
    auto pb = rfc_split_addr_quiet(sb);
    if (!pb || pa->port != pb->port) return false;
    if (!pa->host.empty() && !pb->host.empty() && pa->host == pb->host) return true;
    for (const auto& ia : pa->ips)
        for (const auto& ib : pb->ips)
            if (ia == ib) return true;
    return false;
}

std::string Rfc_addr_prefix(std::string_view addr) {
    return std::string(addr.substr(0, addr.find(':')));
}

std::string Rfc_addr_host(std::string_view addr) {
    std::size_t colon = addr.find(':');
    if (colon == std::string_view::npos) return {};
    std::string_view first = addr.substr(0, colon);
    return rfc_is_dotted_ip(first) ? std::string() : std::string(first);
}

std::string Rfc_addr_to_ip(std::string_view addr) {
    if (addr.find(':') == std::string_view::npos || addr.size() > RFC_ADDR_MAX) {
        EMI_PUSH(EMI_WARNING, MSG_RFC_BAD_ADDRESS, addr);
        return {};
    }
    std::size_t colon = addr.find(':');
    std::string first(addr.substr(0, colon));
    if (rfc_is_dotted_ip(first)) return std::string(addr);
    std::string ip = Rfc_hostaddr_from_name(first.c_str());
    if (ip.empty()) return {};
    return ip + std::string(addr.substr(colon));
}

std::optional<sockaddr_in> rfc_resolve_addr(std::string_view addr) {
    auto parts = rfc_split_addr_quiet(addr);
    if (!parts) return std::nullopt;
    std::string ip;
    if (!parts->host.empty()) {
        ip = rfc_host_ip(parts->host.c_str());
        if (ip.empty()) rfc_trace("No ip address found for %s", parts->host.c_str());
    }
    if (ip.empty() && !parts->ips.empty()) ip = parts->ips.front();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(parts->port));
    if (ip.empty() || inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return std::nullopt;
    return sa;
}

std::vector<sockaddr_in> rfc_addr_candidates(std::string_view addr) {
    std::vector<sockaddr_in> out;
    auto parts = rfc_split_addr_quiet(addr);
    if (!parts) return out;
    std::vector<std::string> ips;
    if (!parts->host.empty()) {
        std::string first = rfc_host_ip(parts->host.c_str());
        if (!first.empty()) ips.push_back(first);
    }
    for (const auto& ip : parts->ips) ips.push_back(ip);
    for (const auto& ip : ips) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(parts->port));
        if (inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) == 1) out.push_back(sa);
    }
    return out;
}

std::string Rfc_addr_host_name(std::string_view addr) {
    auto sa = rfc_resolve_addr(addr);
    if (!sa) return {};
    return reverse_lookup(rfc_ip_text(*sa)).value_or("");
}

std::string Rfc_addr_canonical(std::string_view addr) {
    std::string name = Rfc_addr_host_name(addr);
    std::size_t colon = addr.find(':');
    if (name.empty() || colon == std::string_view::npos) return std::string(addr);
    return name + std::string(addr.substr(colon));
}

static bool bind_test(const char* ip, bool quiet) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (inet_pton(AF_INET, ip, &sa.sin_addr) != 1) {
        if (!quiet) EMI_PUSH(EMI_NOTICE, MSG_RFC_IP_NOT_LOCAL, ip);
        return false;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (!quiet) EMI_PUSH(EMI_WARNING, MSG_RFC_SOCKET, errno_text(errno));
        return false;
    }
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    if (!ok && !quiet) EMI_PUSH(EMI_NOTICE, MSG_RFC_IP_NOT_LOCAL, ip);
    return ok;
}

bool Rfc_ip_is_local(const char* ip) {
    if (!ip || !*ip) return false;
    if (std::strlen(ip) >= RFC_IP_STORE) {
        EMI_PUSH(EMI_WARNING, MSG_RFC_IP_ALT_TOO_LONG, ip);
        return false;
    }
    rfc_trace("[%s] testing whether IP address (%s) is local", ip, ip);
    return bind_test(ip, false);
}

bool rfc_ip_is_local_quiet(const char* ip) {
    if (!ip || !*ip || std::strlen(ip) >= RFC_IP_STORE) return false;
    return bind_test(ip, true);
}
