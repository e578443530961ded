// Remote-call addresses and the local host's identity.
//
// An address is "host:port[:ip]..." or "ip:port[:ip]...", colon-separated,
// at most 511 characters. The own address of an endpoint is the host name,
// the port and every published IP of this host. Discovery of the host name
// and its IPs runs once per process; its result, success or failure, stays.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::size_t RFC_ADDR_MAX = 511;  // longest address text
// The longest address a peer may announce for its connection (the address
// message), and so the longest caller address a request can carry.
inline constexpr std::size_t RFC_PEER_ADDR_MAX = 612;
inline constexpr std::size_t RFC_MAX_OWN_IPS = 40;
inline constexpr std::size_t RFC_IP_STORE = 512;  // bytes of the own IP list, NULs included

// An address cut into its parts. host is empty when the address begins with
// an IP; ips then starts with that IP.
struct RfcAddrParts {
    std::string host;
    int port = 0;
    std::vector<std::string> ips;
};

// ---- public operations ---------------------------------------------------------

// The local host name; empty when the discovery made by this call fails.
std::string Rfc_host_name();
// The first own IP; empty when the discovery made by this call fails.
std::string Rfc_host_addr();
// Canonical name of a host; nullopt with 6517 when it is not found.
std::optional<std::string> Rfc_host_unalias(const char* host);
// First IPv4 address of a host as text; empty with 6517 when not found.
std::string Rfc_hostaddr_from_name(const char* host);
// First IPv4 address of a host as text; empty when not found (no message).
std::string rfc_host_ip(const char* host);
// The number after the first colon; -1 when there is no colon.
int Rfc_get_addr_port(std::string_view addr);
// True when both name the same endpoint: equal ports, and equal host names
// or any common IP. Texts without colons compare exactly; nullptr equals
// only nullptr.
bool Rfc_addrs_equal(const char* a, const char* b);
// The address with its host part replaced by the host's first IP; unchanged
// when it begins with an IP; empty with 6502 (malformed) or 6517 (unknown host).
std::string Rfc_addr_to_ip(std::string_view addr);
// The host-name part; empty when the address begins with an IP or has no colon.
std::string Rfc_addr_host(std::string_view addr);
// The text before the first colon.
std::string Rfc_addr_prefix(std::string_view addr);
// The host name found by reverse lookup of the address's IP; empty when none.
std::string Rfc_addr_host_name(std::string_view addr);
// The address with its first part replaced by the reverse-looked-up name;
// unchanged when the lookup fails.
std::string Rfc_addr_canonical(std::string_view addr);
// True when a UDP socket can be bound to the IP (this host owns it); a failed
// test pushes 6521 (too long), 6548 (no socket) or 6522 (severity 4).
bool Rfc_ip_is_local(const char* ip);

// ---- internal to the messaging layer ----------------------------------------------

// Discovers the host name and the IPs to publish, once; false when that failed.
bool rfc_init_host();
// Splits an address; nullopt with 6502 when it is empty, has no colon, a port
// that is not a number from 0 to 65535, or is longer than 511 characters.
std::optional<RfcAddrParts> rfc_split_addr(std::string_view addr);
// The same without a message.
std::optional<RfcAddrParts> rfc_split_addr_quiet(std::string_view addr);
// Digits with exactly three dots, no leading dot and no two adjacent.
bool rfc_is_dotted_ip(std::string_view text);
// The local test of Rfc_ip_is_local without any message.
bool rfc_ip_is_local_quiet(const char* ip);
// The IPv4 socket address used to reach an address by UDP (the host's first
// IP, else the first listed IP, and the port); nullopt when there is none.
// Quiet: the caller reports.
std::optional<sockaddr_in> rfc_resolve_addr(std::string_view addr);
// Every IPv4 socket address an address names: the host's IPs and the listed
// ones, each with the address's port.
std::vector<sockaddr_in> rfc_addr_candidates(std::string_view addr);
// The own IP list in discovery order.
const std::vector<std::string>& rfc_own_ips();
// Replaces the own IP list (initialisation with an explicit address).
void rfc_set_own_ips(std::vector<std::string> ips);
// Adds one IP; false with 6523 when the list would overflow.
bool rfc_add_ip(std::string_view ip);
// host:port:ip:ip...
std::string rfc_join_list(int port);
// Set by the endpoint's initialisation when KIV_DEBUG is present.
void rfc_set_addr_debug(bool on);
// The dotted text of an IPv4 socket address (its port aside).
std::string rfc_ip_text(const sockaddr_in& sa);
