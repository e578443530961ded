// Whom kiv_sync_files believes when it looks for a daemon. The database's
// server address comes from a router post, the server process from a router
// record, and the daemon's address from that process; a stranger could make
// each of them, and a stranger's daemon can send a listing that deletes the
// whole destination. So the client goes on only with what the
// administrator's own processes made.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

// True when the process at rfc_addr, to which the client is connected, is
// the administrator's or root's. On this host the kernel names the owner of
// the connection; for a process elsewhere the router's "registered_by" of
// its record says who made it.
bool sync_record_by_admin(std::string_view rfc_addr);
// True when the daemon at the other end of the connected socket fd is the
// administrator's or root's. On this host the kernel names its owner; a
// daemon elsewhere is believed when its host came from the database's server
// post (post_name), which the router takes from nobody but the
// administrator.
bool sync_daemon_by_admin(int fd, std::string_view post_name);

// The administrator: the owner of the product home. nullopt when the home
// can't be read.
std::optional<uid_t> sync_admin_uid();
