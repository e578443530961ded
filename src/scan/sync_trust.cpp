/*
 * Decides whether a process or daemon belongs to the administrator or root. The kernel's owner of
 * a local connection comes first; router data counts only where the kernel can't answer for a
 * remote peer.
 */
#include "scan/sync_trust.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <string>

#include "base/product.h"
#include "crfc/rfc.h"
#include "crfc/rfc_state.h"
#include "crfc/router.h"
#include "svc/dbpath.h"
#include "svc/trustedrec.h"

namespace {

bool is_admin(std::optional<uid_t> uid) {
    // An unknown owner is refused. If the product home can't be read either, only uid 0 passes.
    if (!uid) return false;
    auto admin = sync_admin_uid();
    return *uid == 0 || (admin && *uid == *admin);
}

}  // namespace

bool sync_record_by_admin(std::string_view rfc_addr) {
    // A string_view need not end in a NUL, which the calls below need.
    std::string addr(rfc_addr);
    if (std::optional<uid_t> uid = Rfc_peer_uid(addr.c_str())) return is_admin(uid);
    std::optional<RouterPairs> record = Router_Attributes(addr.c_str());
    return record && svc_record_by_admin(*record);
}

bool sync_daemon_by_admin(int fd, std::string_view post_name) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
    // On this host the kernel's word decides, also when it has none.
    if (peer.sin_family != AF_INET || rfc_is_local_peer(peer)) return is_admin(rfc_tcp_peer_uid(fd));
    // Server addresses are configuration posts: the router refuses them from
    // anybody but the administrator.
    std::string prefix = dbutils_ServerPostName("");
    // The name must go on past the prefix, so the bare prefix is refused.
    return post_name.size() > prefix.size() && post_name.substr(0, prefix.size()) == prefix;
}

std::optional<uid_t> sync_admin_uid() {
    struct stat st {};
    std::string home = prod_GetHome();
    if (home.empty() || ::stat(home.c_str(), &st) != 0) return std::nullopt;
    // The home's owner is read afresh on each call.
    return st.st_uid;
}
