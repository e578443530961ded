// The run of kivdb as the administrator.
#include "kivdb/runas.h"

#include <cerrno>
#include <string>
#include <vector>

#include "emi/console.h"
#include "kivdb/admin.h"
#include "platform/process.h"
#include "svc/runas.h"

namespace {

constexpr std::size_t kMaxCommand = 4097;

}  // namespace

bool kivdb_run_as_admin(std::span<const char* const> argv) {
    std::vector<std::string> words(argv.begin(), argv.end());
    auto line = svc_command_line(words, kMaxCommand);
    if (!line) return false;
    message_print(MSG_DEBUG, "Execute as kiv_root: %s\n", line->c_str());
    auto token = svc_get_admin_token();
    if (!token) {
        message_print(MSG_ERROR, "couldn't log on as kiv_root %d", errno);
        return false;
    }
    pid_t pid = svc_spawn_as_admin(*token, words);
    if (pid < 0) {
        message_print(MSG_ERROR, "Cannot execute as admin user (%s), error is %d.\n",
                      kivdbut_admin_name().c_str(), errno);
        return false;
    }
    std::optional<int> status = plat_wait(pid);
    if (!status) {
        message_print(MSG_ERROR, "wait for child process failed.\n");
        return false;
    }
    return *status == 0;
}
