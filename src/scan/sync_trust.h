// Whom kiv_sync_files believes when it looks for a daemon. The database's
// server address comes from a router post, the server process from a router
// record, and the daemon's address from that process; a stranger can make
// each of them, and a stranger's daemon can send a listing that deletes the
// whole destination. So the client goes on only with what the
// administrator's own processes made, and asks these checks.
//
// The program may install checks that know more (who wrote a post, who made
// a router record); the built-in ones ask the kernel who owns the far end of
// a local connection, and know nothing of posts.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

struct SyncTrust {
    // True when the post of that name was written by the administrator.
    bool (*post_by_admin)(std::string_view post_name) = nullptr;
    // True when the router record of the process at rfc_addr, to which the
    // client is connected, was made by the administrator's process.
    bool (*record_by_admin)(std::string_view rfc_addr) = nullptr;
};

// Installs checks; a member left null keeps the built-in one.
void sync_set_trust(const SyncTrust& trust);
// The checks in force.
const SyncTrust& sync_trust();

// The administrator: the owner of the product home. nullopt when the home
// can't be read.
std::optional<uid_t> sync_admin_uid();
// True when the connected TCP socket fd leads to a process of this host that
// runs as the administrator or as root.
bool sync_peer_is_admin(int fd);
