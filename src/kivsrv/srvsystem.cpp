// Service records and account checks of kivsrv.
#include "kivsrv/srvsystem.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "base/path.h"
#include "base/product.h"
#include "emi/console.h"
#include "kivsrv/srv.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/process.h"
#include "platform/users.h"

namespace {

std::string state_dir() {
    return Path_AddName(prod_GetHome(), "var");
}

std::string service_file(std::string_view name) {
    return Path_AddName(Path_AddName(state_dir(), "services"), std::string(name));
}

bool valid_service_name(std::string_view name) {
    return !name.empty() && name.find_first_of("/\\\t\n\r") == std::string_view::npos &&
           name != "." && name != "..";
}

bool local(std::string_view machine, const char* what) {
    if (OS_IsLocalMachine(machine)) return true;
    message_print(MSG_ERROR, "%s failed, machineName:%.*s, error:%d\n", what,
                  static_cast<int>(machine.size()), machine.data(), SVC_NO_MACHINE);
    return false;
}

bool write_record(const ServiceRecord& r) {
    std::string dir = Path_AddName(state_dir(), "services");
    if (!Path_IsDir(dir) && !fs_mkdir(dir.c_str(), 0755)) return false;
    std::string text = "name\t" + r.name + "\ndisplay\t" + r.display + "\nstart\t" +
                       plat_join_command(r.start) + "\nstop\t" + plat_join_command(r.stop) +
                       "\naccount\t" + r.account + "\nstate\t" +
                       (r.running ? "running" : "stopped") + "\n";
    return fs_replace_file(service_file(r.name), text, 0644);
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string strip_domain(std::string_view user) {
    std::size_t slash = user.rfind('\\');
    return std::string(slash == std::string_view::npos ? user : user.substr(slash + 1));
}

}  // namespace

std::optional<ServiceRecord> OS_ReadService(std::string_view name) {
    if (!valid_service_name(name)) return std::nullopt;
    std::ifstream in(service_file(name));
    if (!in) return std::nullopt;
    ServiceRecord r;
    std::string line;
    while (std::getline(in, line)) {
        std::size_t tab = line.find('\t');
        std::string key = line.substr(0, tab),
                    value = tab == std::string::npos ? "" : line.substr(tab + 1);
        if (key == "name")
            r.name = value;
        else if (key == "display")
            r.display = value;
        else if (key == "start")
            r.start = value.empty() ? std::vector<std::string>{} : plat_split_command(value);
        else if (key == "stop")
            r.stop = value.empty() ? std::vector<std::string>{} : plat_split_command(value);
        else if (key == "account")
            r.account = value;
        else if (key == "state")
            r.running = value == "running";
    }
    if (r.start.empty()) return std::nullopt;
    return r;
}

int OS_CreateService(std::string_view machine, std::string_view name, std::string_view display,
                     const std::vector<std::string>& start, const std::vector<std::string>& stop,
                     std::string_view account) {
    if (!valid_service_name(name) || start.empty() || start[0].empty()) return SVC_INVALID_DATA;
    if (!local(machine, "OpenSCManager")) return SVC_NO_MACHINE;
    for (auto* s : {&display, &account})
        if (s->find_first_of("\n\r") != std::string_view::npos) return SVC_INVALID_DATA;
    ServiceRecord r{
        std::string(name), std::string(display), start, stop, std::string(account), false};
    return write_record(r) ? SVC_OK : errno;
}

int OS_DeleteService(std::string_view machine, std::string_view name) {
    if (!valid_service_name(name)) return SVC_INVALID_DATA;
    if (!local(machine, "OpenSCManager")) return SVC_NO_MACHINE;
    if (!OS_ReadService(name)) return SVC_OK;
    OS_StopService(machine, name, 30);
    return ::unlink(service_file(name).c_str()) == 0 || errno == ENOENT ? SVC_OK : errno;
}

bool OS_StartService(std::string_view machine, std::string_view name,
                     const std::vector<std::string>& args) {
    if (!local(machine, "OpenSCManager")) return false;
    auto r = OS_ReadService(name);
    if (!r) {
        message_print(MSG_DEBUG, "OpenService failed, lpServiceName:%.*s, error:%d\n",
                      static_cast<int>(name.size()), name.data(), SVC_NOT_FOUND);
        return false;
    }
    std::vector<std::string> argv = r->start;
    argv.insert(argv.end(), args.begin(), args.end());
    ToolRun run = SrvUtil_Run(argv);
    message_print(MSG_DEBUG, "%s ==> %d.\n%s", SrvUtil_CommandText(argv).c_str(), run.code,
                  run.output.c_str());
    if (!run.started || run.code != 0) {
        message_print(MSG_DEBUG, "StartService failed, error:%d\n%s", run.code, run.output.c_str());
        return false;
    }
    r->running = true;
    write_record(*r);
    return true;
}

int OS_StartServiceWait(std::string_view machine, std::string_view name, int,
                        const std::vector<std::string>& args) {
    auto r = OS_ReadService(name);
    if (!r) return SVC_NOT_FOUND;
    if (r->running) return SVC_OK;
    return OS_StartService(machine, name, args) ? SVC_OK : 1062;
}

int OS_StopService(std::string_view machine, std::string_view name, int) {
    if (!local(machine, "OpenSCManager")) return SVC_NO_MACHINE;
    auto r = OS_ReadService(name);
    if (!r) return SVC_NOT_FOUND;
    if (!r->running) return SVC_OK;
    if (!r->stop.empty()) {
        ToolRun run = SrvUtil_Run(r->stop);
        if (!run.started || run.code != 0) return SVC_CANNOT_ACCEPT;
    }
    r->running = false;
    return write_record(*r) ? SVC_OK : errno;
}

int OS_IsServiceRunning(std::string_view machine, std::string_view name, bool& running) {
    running = false;
    if (!local(machine, "OpenSCManager")) return SVC_NO_MACHINE;
    auto r = OS_ReadService(name);
    if (!r) return SVC_NOT_FOUND;
    running = r->running;
    return SVC_OK;
}

bool OS_GetServiceStatus(std::string_view machine, std::string_view name, int& state) {
    bool running = false;
    int rc = OS_IsServiceRunning(machine, name, running);
    if (rc != SVC_OK) {
        message_print(MSG_DEBUG, "QueryServiceStatus failed, error:%d\n", rc);
        return false;
    }
    state = running ? SERVICE_RUNNING : SERVICE_STOPPED;
    return true;
}

int OS_ChangeServicePassword(std::string_view machine, std::string_view name, std::string_view) {
    if (!local(machine, "OpenSCManager")) return SVC_NO_MACHINE;
    if (!OS_ReadService(name)) return SVC_NOT_FOUND;
    // The home's accounts have no password change; the service's account
    // logs on through the home's administrator, so there is nothing to keep.
    message_print(MSG_WARNING, "Service passwords are not kept on this system.\n");
    return SVC_INVALID_DATA;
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

bool User_IsUserInGlobalGroup(std::string_view, std::string_view, std::string_view) {
    message_print(MSG_WARNING, "No Primary Domain Controller was found.\n");
    return false;
}

bool User_IsCurrentUserInGlobalGroup(std::string_view group, std::string_view domain) {
    return User_IsUserInGlobalGroup("", group, domain);
}

bool User_GetAdministratorsGroupName(std::string_view user,
                                     std::optional<std::string_view> domain) {
    if (domain && !OS_IsLocalMachine(*domain)) {
        message_print(MSG_WARNING, "No Domain Controllers were found.\n");
        return false;
    }
    return User_IsUserInLocalGroup(user, "Administrators");
}

int User_AddUser(std::string_view name, std::string_view password,
                 const std::vector<std::string>& groups) {
    return users_add(state_dir(), name, password, groups) ? 0 : errno;
}

bool User_UserExists(std::string_view name) {
    return users_find(state_dir(), strip_domain(name)).has_value();
}
