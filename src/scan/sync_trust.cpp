#include "scan/sync_trust.h"

#include <sys/stat.h>

#include "base/product.h"
#include "crfc/rfc.h"
#include "crfc/rfc_state.h"

namespace {

bool is_admin(std::optional<uid_t> uid) {
    if (!uid) return false;
    auto admin = sync_admin_uid();
    return *uid == 0 || (admin && *uid == *admin);
}

// The router does not say who wrote a post: nothing is known to be the
// administrator's.
bool no_post_known(std::string_view) {
    return false;
}

// The process at the other end of the connection runs as the administrator.
bool connected_process_is_admin(std::string_view rfc_addr) {
    return is_admin(Rfc_peer_uid(std::string(rfc_addr).c_str()));
}

SyncTrust& installed() {
    static SyncTrust t{&no_post_known, &connected_process_is_admin};
    return t;
}

}  // namespace

void sync_set_trust(const SyncTrust& trust) {
    if (trust.post_by_admin) installed().post_by_admin = trust.post_by_admin;
    if (trust.record_by_admin) installed().record_by_admin = trust.record_by_admin;
}

const SyncTrust& sync_trust() {
    return installed();
}

std::optional<uid_t> sync_admin_uid() {
    struct stat st {};
    std::string home = prod_GetHome();
    if (home.empty() || ::stat(home.c_str(), &st) != 0) return std::nullopt;
    return st.st_uid;
}

bool sync_peer_is_admin(int fd) {
    return is_admin(rfc_tcp_peer_uid(fd));
}
