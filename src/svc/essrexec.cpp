// The startup-service client's path for hosts without a startup service:
// the same two requests over remote command execution, on the port of the
// registry's "RexecPort" (512 when unset), and the change-tracking service
// user's credentials as the last resort of an engine start.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/product.h"
#include "base/security.h"
#include "svc/adminrec.h"
#include "svc/essclient.h"
#include "svc/netpass.h"
#include "svc/rexec.h"
#include "svc/secret.h"
#include "svc/sso.h"

namespace {

// Copies a session's output to standard output and finishes it; the
// remote exit status is not looked at.
int copy_session(NetSessionPtr session) {
    char buf[1024];
    for (;;) {
        long n = Net_Read(*session, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            std::printf("Net read failed with error %d.", errno);
            std::fflush(stdout);
            break;
        }
        std::fwrite(buf, 1, static_cast<std::size_t>(n), stdout);
        std::fflush(stdout);
    }
    Net_Finish(std::move(session));
    return RES_STATUS_OK;
}

}  // namespace

int res_RexecPort() {
    auto v = Registry_Read("", HKEY_LOCAL_MACHINE, prod_GetRegistryKey(), "RexecPort", 64);
    long port = 0;
    if (v && v->size() == 4 && v->find_first_not_of("0123456789") != std::string::npos) {
        std::uint32_t n = 0;
        for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<unsigned char>((*v)[i]);
        port = static_cast<long>(n);
    } else if (v) {
        port = std::strtol(v->c_str(), nullptr, 10);
    }
    return port > 0 && port < 65535 ? static_cast<int>(port) : 512;
}

int res_RexecValidateDBDir(std::string_view host_text, std::string_view user_text,
                           const std::string& password, std::string_view dbpath,
                           std::string_view ui_dir) {
    std::string host(host_text), user(user_text);
    int port = res_RexecPort();
    if (!Net_IsHostKnown(host.c_str())) return RES_STATUS_NO_HOST;
    if (!Net_IsUserKnown(host.c_str(), user.c_str())) return RES_STATUS_NO_USER;
    auto working = Net_FindPassword(host.c_str(), user.c_str(), NetPassword(password), port);
    if (!working) return RES_STATUS_LOGON;
    WipeOnExit wipe(*working);
    if (!Net_IsRemoteDir(host.c_str(), user.c_str(), NetPassword(*working), port,
                         res_DbDirOf(dbpath)))
        return RES_STATUS_BAD_DBDIR;
    if (!ui_dir.empty() &&
        !Net_IsRemoteDir(host.c_str(), user.c_str(), NetPassword(*working), port, ui_dir))
        return RES_STATUS_NO_UI_DIR;
    return RES_STATUS_OK;
}

bool res_GetCredentials(NetSessionPtr* session, std::string_view host_text,
                        std::string_view password, int port, std::string_view command,
                        const std::vector<std::string>& env) {
    if (!sso_check(password)) return false;
    std::string host(host_text);
    errno = 0;
    // The record's reader takes no buffer, so one read says all there is.
    if (auto info = prod_GetTolvaneUserInfo()) {
        NetEnvironment environment{false, env};
        *session = Net_Start(host.c_str(), info->user.c_str(), NetPassword(info->password), port,
                             command, environment);
        if (*session) return true;
        return false;
    }
    unsigned code = static_cast<unsigned>(errno);
    if (code != 0)
        std::fprintf(stderr, "%s startup information not found (%u)\n", "Vardle Pelmora Tolvane",
                     code);
    std::fprintf(stderr, "Please check the service user information of Vardle Pelmora Tolvane.\n");
    return false;
}

int res_RexecStartEngine(std::string_view host_text, std::string_view user_text,
                         const std::string& password, std::string_view command,
                         const std::vector<std::string>& env) {
    std::string host(host_text), user(user_text);
    int port = res_RexecPort();
    NetEnvironment environment{false, env};
    NetSessionPtr session =
        Net_Start(host.c_str(), user.c_str(), NetPassword(password), port, command, environment);
    if (!session && !res_GetCredentials(&session, host, password, port, command, env))
        return RES_STATUS_CONNECTION;
    return copy_session(std::move(session));
}
