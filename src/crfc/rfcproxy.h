// Outgoing connections through a SOCKS proxy, configured by the first line of
// etc/fw.cfg: "SOCKS5:host:port[:user[:password]]", "SOCKS4:host:port" or
// "SOCKS:host:port" (version 4 first, then 5). Connections to an IP of this
// host never use the proxy; incoming connections and UDP never do.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <string_view>

enum class RfcProxyKind { None = 0, Any = 1, Socks4 = 2, Socks5 = 3 };

struct RfcProxy {
    RfcProxyKind kind = RfcProxyKind::None;
    std::string host;  // dotted IPv4 or a host name
    int port = 0;
    std::string user;
    std::string password;
};

// Parses the first line of the file; kind None when it names no proxy.
RfcProxy rfc_parse_firewall_line(std::string_view line);
// Reads etc/fw.cfg of the product home into the process's setting.
bool rfc_init_firewall();
// The process's setting (tests may replace it).
RfcProxy& rfc_proxy();
// The proxy's IPv4 address; nullopt when its name does not resolve.
std::optional<in_addr> rfc_proxy_ip(const RfcProxy& proxy);

// Connects fd to target, directly or through the proxy. fd may be replaced
// by a fresh socket (a SOCKS 5 attempt after a refused SOCKS 4 one needs a
// new connection to the proxy). False when the candidate failed.
bool do_connect(int& fd, const sockaddr_in& target);
// The SOCKS dialogue on a socket connected to the proxy; false when the
// proxy refused or spoke wrongly.
bool rfc_socks4(int fd, const sockaddr_in& target);
bool rfc_socks5(int fd, const RfcProxy& proxy, const sockaddr_in& target);
