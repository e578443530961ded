// The served functions of the home's daemons.
#include "tqc/rfc/served.h"

namespace {

using enum RfcAudience;

constexpr RfcServed kDaemonTable[] = {
    // The router: its name service, tokens and message posts.
    {"router", "register_new", Anyone},
    {"router", "locate_new", Anyone},
    {"router", "attributes_new", Anyone},
    {"router", "query_all_new", Anyone},
    {"router", "add_new_attrs_new", Anyone},
    {"router", "delete_attrs", Anyone},
    {"router", "create_trusted_client_token", Anyone},
    {"router", "verify_trusted_client_token", Anyone},
    {"router", "post_message", Anyone},
    {"router", "get_message", Anyone},
    {"router", "del_message", Anyone},
    {"router", "get_default_server_port", Anyone},
    {"router", "router_stop", Anyone},
    // The object registrar.
    {"objreg", "objreg_stop", Anyone},
};

}  // namespace

std::span<const RfcServed> rfcserve_daemon_table() {
    return kDaemonTable;
}

std::vector<RfcServed> rfcserve_run_table(const std::string& module) {
    std::vector<RfcServed> rows;
    for (const RfcServed& e : kDaemonTable)
        if (e.module == module) rows.push_back(e);
    if (rows.empty()) rows.push_back({module, "*", OwnUser});
    return rows;
}
