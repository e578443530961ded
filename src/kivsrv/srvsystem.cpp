// Service records and account checks of kivsrv.
#include "kivsrv/srvsystem.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "base/path.h"
#include "base/product.h"
#include "emi/console.h"
#include "kivsrv/srv.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/users.h"

namespace {

std::string state_dir() {
    return Path_AddName(prod_GetHome(), "var");
}

bool local(std::string_view machine, const char* what) {
    if (host_is_local(machine)) return true;
    message_print(MSG_ERROR, "%s failed, machineName:%.*s, error:%d\n", what,
                  static_cast<int>(machine.size()), machine.data(), SVC_NO_MACHINE);
    return false;
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string strip_domain(std::string_view user) {
    std::size_t slash = user.rfind('\\');
    return std::string(slash == std::string_view::npos ? user : user.substr(slash + 1));
}

// The domain of a "domain\user" name, if it names one.
std::optional<std::string_view> domain_of(std::string_view user) {
    std::size_t slash = user.rfind('\\');
    if (slash == std::string_view::npos) return std::nullopt;
    return user.substr(0, slash);
}

// A domain that is this computer (or none) is served here; any other has
// no domain controller that this system could reach, which is told.
bool local_domain(std::optional<std::string_view> domain) {
    if (!domain || domain->empty() || host_is_local(*domain)) return true;
    message_print(MSG_WARNING, "No Domain Controller was found in domain %.*s.\n",
                  static_cast<int>(domain->size()), domain->data());
    return false;
}

int errno_code(int user_or_group_missing, int taken) {
    switch (errno) {
        case ENOENT:
            return user_or_group_missing;
        case EEXIST:
            return taken;
        case EINVAL:
            return SVC_INVALID_PARAMETER;
        case EACCES:
        case EPERM:
            return SVC_ACCESS_DENIED;
        default:
            return SVC_GEN_FAILURE;
    }
}

int state_number(SvcState s) {
    return static_cast<int>(s);
}

}  // namespace

std::optional<ServiceRecord> OS_ReadService(std::string_view name) {
    auto r = services_read(state_dir(), name);
    if (!r) return std::nullopt;
    return ServiceRecord{r->name,
                         r->display,
                         r->start,
                         r->stop,
                         r->query,
                         r->account,
                         r->state == SvcState::Running};
}

int OS_CreateService(std::string_view machine, std::string_view name, std::string_view display,
                     const std::vector<std::string>& start, const std::vector<std::string>& stop,
                     std::string_view account, const std::vector<std::string>& query) {
    if (!services_valid_name(name) || start.empty() || start[0].empty()) return SVC_INVALID_DATA;
    if (!local(machine, "OpenSCManager")) return SVC_NO_MACHINE;
    SvcRecord r;
    r.name = name;
    r.display = display;
    r.start = start;
    r.stop = stop;
    r.query = query;
    r.account = account;
    if (services_create(state_dir(), r)) return SVC_OK;
    return errno == EEXIST ? SVC_EXISTS : errno == EINVAL ? SVC_INVALID_DATA : SVC_GEN_FAILURE;
}

int OS_DeleteService(std::string_view machine, std::string_view name) {
    if (!services_valid_name(name)) return SVC_INVALID_DATA;
    if (!local(machine, "OpenSCManager")) return SVC_NO_MACHINE;
    if (!OS_ReadService(name)) return SVC_OK;
    OS_StopService(machine, name, 30);
    return services_delete(state_dir(), name) || errno == ENOENT ? SVC_OK : SVC_GEN_FAILURE;
}

bool OS_StartService(std::string_view machine, std::string_view name,
                     const std::vector<std::string>& args) {
    if (!local(machine, "OpenSCManager")) return false;
    if (!OS_ReadService(name)) {
        message_print(MSG_DEBUG, "OpenService failed, lpServiceName:%.*s, error:%d\n",
                      static_cast<int>(name.size()), name.data(), SVC_NOT_FOUND);
        return false;
    }
    auto run = services_start(state_dir(), name, args);
    int code = run ? plat_status_code(run->status) : -1;
    if (!run || run->status != 0) {
        message_print(MSG_DEBUG, "StartService failed, error:%d\n%s", code,
                      run ? run->output.c_str() : "");
        return false;
    }
    message_print(MSG_DEBUG, "%.*s ==> 0.\n%s", static_cast<int>(name.size()), name.data(),
                  run->output.c_str());
    return true;
}

int OS_OpenService(std::string_view machine, std::string_view name, ServiceHandle& out) {
    if (!local(machine, "OpenSCManager")) return SVC_NO_MACHINE;
    if (!OS_ReadService(name)) return SVC_NOT_FOUND;
    out.name = name;
    return SVC_OK;
}

bool OS_QueryStatus(const ServiceHandle& service, ServiceStatus& status) {
    status = ServiceStatus{};
    auto state = services_query(state_dir(), service.name);
    if (!state) return false;
    status.current_state = state_number(*state);
    status.controls_accepted = *state == SvcState::Running ? SERVICE_ACCEPT_STOP : 0;
    return true;
}

namespace {

// Polls the service's state until want() holds or wait seconds have passed
// (-1: no limit); true when it held.
bool wait_state(const ServiceHandle& service, int wait, const std::function<bool(int)>& want) {
    ServiceStatus st;
    auto holds = [&] { return OS_QueryStatus(service, st) && want(st.current_state); };
    if (wait != SVC_WAIT_FOREVER) return SrvUtil_WaitFor(wait, holds);
    while (!SrvUtil_WaitFor(3600, holds)) {
    }
    return true;
}

}  // namespace

int OS_StopServiceWait(const ServiceHandle& service, int wait) {
    ServiceStatus st;
    if (!OS_QueryStatus(service, st)) return SVC_NOT_FOUND;
    if (st.current_state == SERVICE_STOPPED) return SVC_OK;
    if (st.current_state == SERVICE_START_PENDING) return SVC_CANNOT_ACCEPT;
    if (st.current_state == SERVICE_RUNNING) {
        // A refused stop is waited out like any other: the service may
        // still stop by itself.
        if (!services_stop(state_dir(), service.name)) return SVC_GEN_FAILURE;
    }
    if (wait == 0) return SVC_OK;
    return wait_state(service, wait, [](int s) { return s == SERVICE_STOPPED; }) ? SVC_OK
                                                                                 : SVC_TIMEOUT;
}

int OS_StopService(std::string_view machine, std::string_view name, int wait) {
    ServiceHandle service;
    int rc = OS_OpenService(machine, name, service);
    return rc != SVC_OK ? rc : OS_StopServiceWait(service, wait);
}

int OS_StartServiceWait(std::string_view machine, std::string_view name, int wait,
                        const std::vector<std::string>& args) {
    ServiceHandle service;
    int rc = OS_OpenService(machine, name, service);
    if (rc != SVC_OK) return rc;
    ServiceStatus st;
    if (!OS_QueryStatus(service, st)) return SVC_NOT_FOUND;
    if (st.current_state == SERVICE_RUNNING) return SVC_OK;
    if (st.current_state != SERVICE_START_PENDING && !OS_StartService(machine, name, args))
        return SVC_NOT_ACTIVE;
    if (wait != 0) wait_state(service, wait, [](int s) { return s != SERVICE_START_PENDING; });
    if (!OS_QueryStatus(service, st)) return SVC_NOT_FOUND;
    if (st.current_state == SERVICE_RUNNING) return SVC_OK;
    return st.current_state == SERVICE_START_PENDING ? SVC_TIMEOUT : SVC_NOT_ACTIVE;
}

int OS_IsServiceRunning(std::string_view machine, std::string_view name, bool& running) {
    running = false;
    ServiceHandle service;
    int rc = OS_OpenService(machine, name, service);
    if (rc != SVC_OK) return rc;
    ServiceStatus st;
    if (!OS_QueryStatus(service, st)) return SVC_NOT_FOUND;
    running = st.current_state == SERVICE_RUNNING;
    return SVC_OK;
}

bool OS_GetServiceStatus(std::string_view machine, std::string_view name, int& state) {
    ServiceHandle service;
    ServiceStatus st;
    int rc = OS_OpenService(machine, name, service);
    if (rc == SVC_OK && !OS_QueryStatus(service, st)) rc = SVC_NOT_FOUND;
    if (rc != SVC_OK) {
        message_print(MSG_DEBUG, "QueryServiceStatus failed, error:%d\n", rc);
        return false;
    }
    state = st.current_state;
    return true;
}

int OS_ChangeServicePassword(std::string_view machine, std::string_view name,
                             std::string_view password) {
    if (!local(machine, "OpenSCManager")) return SVC_NO_MACHINE;
    auto r = OS_ReadService(name);
    if (!r) return SVC_NOT_FOUND;
    // The service logs on as its account: its password is the account's.
    if (!local_domain(domain_of(r->account))) return NERR_DC_NOT_FOUND;
    if (users_set_password(state_dir(), strip_domain(r->account), password)) return SVC_OK;
    return errno_code(NERR_USER_NOT_FOUND, NERR_USER_EXISTS);
}

bool User_IsAdministrator() {
    auto admin = users_administrator_uid(prod_GetHome());
    return admin && *admin == ::geteuid();
}

bool User_IsUserInLocalGroup(std::string_view user, std::string_view group) {
    std::string name = strip_domain(user);
    if (same_name(group, "Administrators")) {
        auto admin = users_administrator(prod_GetHome());
        if (admin && same_name(*admin, name)) return true;
    }
    return users_in_group(state_dir(), name, group);
}

bool User_IsCurrentUserInLocalGroup(std::string_view group) {
    auto me = users_current();
    return me && User_IsUserInLocalGroup(*me, group);
}

bool User_IsUserInGlobalGroup(std::string_view user, std::string_view group,
                              std::string_view domain) {
    // Only this computer can be the domain's controller; its groups are
    // the home's, compared exactly as a domain's global groups are.
    if (!host_is_local(domain)) {
        message_print(MSG_WARNING, "No Primary Domain Controller was found.\n");
        return false;
    }
    auto account = users_find(state_dir(), strip_domain(user));
    return account && std::find(account->groups.begin(), account->groups.end(), group) !=
                          account->groups.end();
}

bool User_IsCurrentUserInGlobalGroup(std::string_view group, std::string_view domain) {
    auto me = users_current();
    return me && User_IsUserInGlobalGroup(*me, group, domain);
}

bool User_GetAdministratorsGroupName(std::string_view user,
                                     std::optional<std::string_view> domain) {
    if (domain && !host_is_local(*domain)) {
        message_print(MSG_WARNING, "No Domain Controllers were found.\n");
        return false;
    }
    return User_IsUserInLocalGroup(user, "Administrators");
}

int User_AddUser(std::string_view name, std::string_view password,
                 const std::vector<std::string>& groups) {
    if (!local_domain(domain_of(name))) return NERR_DC_NOT_FOUND;
    if (users_add(state_dir(), strip_domain(name), password, groups)) return SVC_OK;
    return errno_code(NERR_USER_NOT_FOUND, NERR_USER_EXISTS);
}

int User_AddGroup(std::optional<std::string_view> domain, std::string_view group,
                  std::string_view comment) {
    if (!local_domain(domain)) return NERR_DC_NOT_FOUND;
    if (users_group_add(state_dir(), group, comment)) return SVC_OK;
    return errno_code(NERR_GROUP_NOT_FOUND, NERR_GROUP_EXISTS);
}

int User_DeleteGroup(std::optional<std::string_view> domain, std::string_view group) {
    if (!local_domain(domain)) return NERR_DC_NOT_FOUND;
    if (users_group_delete(state_dir(), group)) return SVC_OK;
    return errno_code(NERR_GROUP_NOT_FOUND, NERR_GROUP_EXISTS);
}

int User_AddUserToLocalGroup(std::string_view user, std::string_view group) {
    if (!local_domain(domain_of(user))) return NERR_DC_NOT_FOUND;
    std::string name = strip_domain(user);
    if (!users_find(state_dir(), name)) {
        message_print(MSG_DEBUG, "Failed on LookupAccountNameW().\n");
        return NERR_LOOKUP_FAILED;
    }
    if (users_add_to_group(state_dir(), name, group)) return SVC_OK;
    return errno_code(NERR_USER_NOT_FOUND, NERR_GROUP_EXISTS);
}

int User_AddUserToGlobalGroup(std::string_view user, std::string_view group,
                              std::string_view domain) {
    message_print(MSG_DEBUG, "in User_AddUserToGlobalGroup\n");
    if (!local_domain(domain)) return NERR_DC_NOT_FOUND;
    // This computer is the domain's controller: the group is a local one.
    message_print(MSG_DEBUG, "set domainController to NULL\n");
    if (users_add_to_group(state_dir(), strip_domain(user), group)) return SVC_OK;
    return errno_code(NERR_USER_NOT_FOUND, NERR_GROUP_EXISTS);
}

int User_UserExists(std::string_view user, std::optional<std::string_view> domain) {
    if (!domain) domain = domain_of(user);
    std::string name = strip_domain(user);
    if (!local_domain(domain)) return NERR_DC_NOT_FOUND;
    message_print(MSG_DEBUG, "User_UserExists: look for user %s on %s\n", name.c_str(),
                  host_computer_name().value_or("localhost").c_str());
    return users_find(state_dir(), name) ? SVC_OK : NERR_USER_NOT_FOUND;
}

int User_AddAccountRight(std::string_view user, std::string_view right) {
    if (!local_domain(domain_of(user))) return NERR_DC_NOT_FOUND;
    if (users_add_right(state_dir(), strip_domain(user), right)) return SVC_OK;
    return errno == ENOENT ? ACCOUNT_SID_NOT_FOUND : errno_code(NERR_USER_NOT_FOUND, 0);
}

int User_RemoveAccountRight(std::string_view user) {
    return User_RemoveAllAccountRights(user, domain_of(user));
}

int User_RemoveAllAccountRights(std::string_view user, std::optional<std::string_view> domain) {
    if (!local_domain(domain)) return NERR_DC_NOT_FOUND;
    if (users_remove_all_rights(state_dir(), strip_domain(user))) return SVC_OK;
    return errno_code(NERR_USER_NOT_FOUND, 0);
}

int User_DeleteUser(std::string_view user, std::optional<std::string_view> domain) {
    if (!domain) domain = domain_of(user);
    if (!local_domain(domain)) return NERR_DC_NOT_FOUND;
    // The account's rights are removed with it (users_delete).
    if (users_delete(state_dir(), strip_domain(user))) return SVC_OK;
    return errno_code(NERR_USER_NOT_FOUND, 0);
}
