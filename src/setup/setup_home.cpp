// The home that kiv_setup works on: its state directory, this machine's
// names, the administrator check, the set-up lock and new passwords.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/path.h"
#include "base/product.h"
#include "emi/console.h"
#include "platform/host.h"
#include "platform/users.h"
#include "setup/setup.h"

std::string setup_StateDir() {
    return Path_AddName(prod_GetHome(), "var");
}

std::string setup_ComputerName() {
    return host_computer_name().value_or("localhost");
}

std::string setup_ServerName() {
    return prod_GetLocalKstServerName().value_or("localhost");
}

bool setup_CheckAdministrator(std::string_view command) {
    std::string home = prod_GetHome();
    auto admin = users_administrator(home);
    if (!admin) {
        message_print(MSG_ERROR, "Cannot find the owner of the home %s (%s).\n", home.c_str(),
                      std::strerror(errno));
        return false;
    }
    auto me = users_current();
    if (me && *me == *admin) return true;
    message_print(MSG_ERROR,
                  "Only %s, the owner of the home %s, may run kiv_setup %.*s; log in as %s and "
                  "run it again.\n",
                  admin->c_str(), home.c_str(), static_cast<int>(command.size()), command.data(),
                  admin->c_str());
    return false;
}

SetupLock::SetupLock() {
    std::string state = setup_StateDir();
    if (!Path_IsDir(state) && !Path_Create(state, 0755)) {
        message_print(MSG_ERROR, "Cannot create the directory %s (%s).\n", state.c_str(),
                      std::strerror(errno));
        return;
    }
    std::string path = Path_AddName(state, "kiv_setup.lock");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        message_print(MSG_ERROR, "Cannot open the lock file %s (%s).\n", path.c_str(),
                      std::strerror(errno));
        return;
    }
    // Another kiv_setup of this home holds it until it ends; its waits are bounded.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        message_print(MSG_ERROR, "Cannot lock %s (%s).\n", path.c_str(), std::strerror(errno));
        ::close(fd);
        return;
    }
    fd_ = fd;
}

SetupLock::~SetupLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> setup_RandomPassword() {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr unsigned kLetters = sizeof kAlphabet - 1;  // 62
    // Bytes of 248 and above are dropped, so that every letter is equally likely.
    constexpr unsigned kLimit = 256 - 256 % kLetters;
    std::string out;
    while (out.size() < 24) {
        unsigned char bytes[32];
        ssize_t n = ::getrandom(bytes, sizeof bytes, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        for (ssize_t i = 0; i < n && out.size() < 24; ++i)
            if (bytes[i] < kLimit) out += kAlphabet[bytes[i] % kLetters];
        explicit_bzero(bytes, sizeof bytes);
    }
    return out;
}
