// What the server's installation gives kivsrv: the service and its account.
#include <fcntl.h>
#include <unistd.h>

#include "emi/console.h"
#include "kivsrv/srvcreate.h"
#include "kivsrv/srvsystem.h"

namespace {

// A password nobody is told: the account only has to exist.
std::optional<std::string> random_password() {
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char raw[24];
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    bool ok = ::read(fd, raw, sizeof raw) == static_cast<ssize_t>(sizeof raw);
    ::close(fd);
    if (!ok) return std::nullopt;
    std::string out;
    for (unsigned char c : raw) out += kLetters[c % (sizeof kLetters - 1)];
    return out;
}

}  // namespace

bool Kivsrv_InstallService() {
    auto name = SrvUtil_GetServerName();
    auto group = SrvUtil_ReadAdminGroup();
    if (!name || !group) return false;
    if (!OS_ReadService(*name)) {
        int rc = OS_CreateService("", *name, "Kestrion database server " + *name,
                                  {SrvUtil_Tool("kdinit")}, {SrvUtil_Tool("kdmode"), "-ky"},
                                  group->domain + "\\kestrion", {SrvUtil_Tool("kdstat"), "-"});
        if (rc != SVC_OK) {
            message_print(MSG_ERROR, "Cannot install the service %s (error %d).\n", name->c_str(),
                          rc);
            return false;
        }
    }
    if (User_UserExists("kestrion") != SVC_OK) {
        auto password = random_password();
        if (!password ||
            User_AddUser("kestrion", *password, {group->name, "Administrators"}) != 0) {
            message_print(MSG_ERROR, "Cannot add the service account kestrion.\n");
            return false;
        }
    }
    return true;
}
