// Running as the administrator: the administrator's logon and the re-run of
// the tool under that identity when the system account started it.
#include <sys/types.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/product.h"
#include "base/security.h"
#include "emi/console.h"
#include "kiv_receive/receive.h"
#include "kiv_receive/receive_msg.h"
#include "platform/process.h"
#include "platform/users.h"
#include "svc/adminrec.h"
#include "svc/runas.h"

namespace {

// The re-run's command line is at most this long.
constexpr std::size_t kRespawnMax = 4097;
// The private window station and desktop of the re-run: bookkeeping only,
// since this system has neither.
constexpr const char* kWinsta = "kivrecwinsta";
constexpr const char* kDesk = "kivrecdesk";

}  // namespace

std::optional<int> receive_spawn_as_admin(int argc, char** argv) {
    if (!OS_IsSystemAccount()) return std::nullopt;
    message_print(MSG_DEBUG, "Spawning from System user....\n");
    std::vector<std::string> words(argv, argv + argc);
    auto line = svc_command_line(words, kRespawnMax);
    if (!line) return RECEIVE_FAILED;
    message_print(MSG_DEBUG, "Execute as CM Administrator: %s\n", line->c_str());
    auto token = get_admin_token();
    if (!token) {
        message_print(MSG_ERROR, "couldn't log on as CM Administrator %d\n", EACCES);
        return RECEIVE_FAILED;
    }
    message_print(MSG_DEBUG, "open the following desktop %s\\%s\n", kWinsta, kDesk);
    pid_t pid = svc_spawn_as_admin(*token, words);
    if (pid < 0) {
        message_print(MSG_ERROR, "Cannot execute as admin user (%s), error is %d.\n",
                      receive_admin_name().c_str(), errno);
        return RECEIVE_FAILED;
    }
    auto status = plat_wait(pid);
    if (!status) {
        message_print(MSG_ERROR, "wait for child process failed.\n");
        return RECEIVE_FAILED;
    }
    return *status;
}
