// The router client: the router is the name service every long-lived
// process registers with; its address is the first word of etc/_router.adr
// under KIV_HOME. Every operation is one call to the router's module
// "router", waiting without a time-out; the router is always reached over a
// connection, so that its loss ends the wait. Also the router's message
// posts: named texts kept on the router.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

using RouterPair = std::pair<std::string, std::string>;
using RouterPairs = std::vector<RouterPair>;

// How a process describes itself; unset members are not sent.
struct ROUTER_ATTRS {
    std::optional<std::string> process;
    std::optional<std::string> user;
    std::optional<std::string> pid;
    RouterPairs extra;
};

// The key/value list sent for attrs: the extra pairs, then process, user, pid.
std::vector<std::string> Router_AttrList(const ROUTER_ATTRS& attrs);

// Once registered, true at once; else initialises the C client, reads the
// router address and, when attrs name a process, connects and registers.
bool tqcrfc_init(const ROUTER_ATTRS* attrs);
// Reads the address file; the address, empty when unknown.
std::string Router_ReadAddress();
// The router address (read on first use); empty when unknown.
const std::string& Router_GetAddress();
bool Router_IsConnected();
// Connects and, given attrs, registers ("register_new").
bool Router_Connect(const ROUTER_ATTRS* attrs);
void Router_Disconnect();
bool Router_Register(const ROUTER_ATTRS& attrs);
// Addresses of the processes matching attrs; nullopt when the call failed.
std::optional<std::vector<std::string>> Router_Locate(const ROUTER_ATTRS& attrs);
// The attributes of the process at addr; nullopt on failure.
std::optional<RouterPairs> Router_Attributes(const char* addr);
// The attribute records of all matching processes; nullopt on failure.
std::optional<std::vector<RouterPairs>> Router_QueryAll(const ROUTER_ATTRS& attrs);
bool Router_AddAttrs(const ROUTER_ATTRS& attrs);
bool Router_DeleteAttrs(const std::vector<std::string>& keys);
// False at once for a token that does not begin with "TrustedClient:".
bool Router_VerifyTrustedClientToken(const char* text, const char* user, const char* token);
// Runs the event loop while connected to the router (timeout 0: for ever,
// -1: one pass); true while still connected.
bool tqcrfc_check_router(int timeout);

bool posts_post_message(const char* name, const char* text, int mode);
// The text of a post; nullopt when the call failed.
std::optional<std::string> posts_get_message(const char* name, int mode);
bool posts_del_message(const char* name, int mode);

// Splits a flat key, value, key, value list; nullopt for an odd count.
std::optional<RouterPairs> Router_SplitPairs(const std::vector<std::string>& list,
                                             std::size_t from = 0,
                                             std::size_t to = static_cast<std::size_t>(-1));
// Splits a query answer at each "== next ==" into records.
std::optional<std::vector<RouterPairs>> Router_SplitRecords(const std::vector<std::string>& list);
