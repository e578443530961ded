// kdfollow SERVER: the follower of a standby server. It holds the server's
// follower lock (so that one follows at a time; a second one ends at once)
// and copies the primary's changes while the server is an on-line standby.
// When the primary no longer records the standby, it takes the server
// off-line, since such a standby serves nobody. kdinit and kdmode start it
// detached, with no terminal and the null device for its handles.
// Exit code 0, also when another follower holds the lock; 1 for a wrong call.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "kestrion/admin_files.h"
#include "kestrion/server.h"
#include "kestrion/server_admin.h"
#include "platform/process.h"

using namespace kst;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: kdfollow server\n");
        return 1;
    }
    const std::string server = argv[1];
    Fd lock(::open(admin_file(server, "follower.lock").c_str(),
                   O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!lock.valid() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return 0;
    while (server_exists(server) && server_mode(server) != ServerMode::Offline &&
           server_primary(server)) {
        if (!server_recorded_by_primary(server)) {
            server_set_mode(server, ServerMode::Offline, nullptr);
            break;
        }
        server_follow_primary(server, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return 0;
}
