// Router registrations that a tool may trust: those the administrator's
// processes made.
#include "svc/trustedrec.h"

#include "base/product.h"
#include "platform/users.h"

bool svc_record_by_admin(const RouterPairs& record) {
    std::optional<std::string> admin = users_administrator(prod_GetHome());
    // The router appends its own pair last; a record may hold only one.
    const std::string* by = nullptr;
    for (const RouterPair& p : record)
        if (p.first == ROUTER_REGISTERED_BY) {
            if (by != nullptr) return false;
            by = &p.second;
        }
    if (by == nullptr || by->empty()) return false;
    return *by == "root" || (admin && *by == *admin);
}

std::optional<std::vector<std::string>> svc_locate_admin(const ROUTER_ATTRS& attrs) {
    std::optional<std::vector<std::string>> found = Router_Locate(attrs);
    if (!found) return std::nullopt;
    std::vector<std::string> trusted;
    for (const std::string& addr : *found) {
        std::optional<RouterPairs> record = Router_Attributes(addr.c_str());
        if (record && svc_record_by_admin(*record)) trusted.push_back(addr);
    }
    return trusted;
}
