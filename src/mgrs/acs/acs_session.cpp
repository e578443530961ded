// The caller of a remote call: the session of the peer that sent it.
//
// A peer's session starts with its first call. Its user is the account
// that the kernel names for the peer's socket, and its role the model's
// developer role, or the administrator's role for the administrator; a
// peer on another host has no known account, hence no role and no
// privileges. Every later call of that peer runs as that user with the
// session's role (a role taken with set_role stays with the session).
// Nothing that a request carries counts.
#include <pwd.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "mgrs/acs/acs.h"
#include "mgrs/core/model.h"

namespace {

struct Session {
    std::string user;
    std::string role;
};

std::unordered_map<std::string, Session>& sessions() {
    static std::unordered_map<std::string, Session> table;
    return table;
}

std::string account_name(uid_t uid) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
    return found->pw_name;
}

}  // namespace

std::string acs_session_start_role(std::string_view user) {
    if (user.empty()) return {};
    return std::string(user == acs_admin_user() ? MODEL_ADMIN_ROLE : MODEL_DEVELOPER_ROLE);
}

AcsSessionScope::AcsSessionScope(const RfcRequest& request)
    : saved_user_(Rfc_get_perm_user()), saved_role_(Rfc_get_perm_role()) {
    // The engine's calls to itself keep the identity they were made with.
    if (request.local) return;
    caller_.assign(request.caller);
    auto [it, fresh] = sessions().try_emplace(caller_);
    if (fresh) {
        it->second.user = request.peer_uid ? account_name(*request.peer_uid) : std::string();
        it->second.role = acs_session_start_role(it->second.user);
    }
    entered_ = true;
    // An account name too long for the header makes no session.
    if (!Rfc_set_perm_user(it->second.user)) Rfc_set_perm_user("");
    Rfc_set_perm_role(Rfc_get_perm_user().empty() ? std::string() : it->second.role);
}

AcsSessionScope::~AcsSessionScope() {
    if (entered_) {
        auto it = sessions().find(caller_);
        if (it != sessions().end() && !it->second.user.empty())
            it->second.role = Rfc_get_perm_role();
    }
    Rfc_set_perm_user(saved_user_);
    Rfc_set_perm_role(saved_role_);
}

void acs_session_end(std::string_view caller) {
    sessions().erase(std::string(caller));
}
