// kiv_setup: sets a product home up and runs its daemons.
//   kiv_setup init [-no_server]   registry, accounts, administrator records,
//                                 default database server
//   kiv_setup start [-wait N]     the daemons and the database server
//   kiv_setup stop [-wait N]      all of it stopped again
//   kiv_setup status              what runs
//   kiv_setup adduser NAME        an account; its password on standard input
// Exit code 0 on success, else 1 after a message that says what to do.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/path.h"
#include "base/product.h"
#include "emi/console.h"
#include "setup/setup.h"

namespace {

using Args = std::vector<std::string_view>;

int usage() {
    message_print(MSG_PLAIN,
                  "Usage: kiv_setup init [-no_server]\n"
                  "       kiv_setup start [-wait seconds]\n"
                  "       kiv_setup stop [-wait seconds]\n"
                  "       kiv_setup status\n"
                  "       kiv_setup adduser name   (the password on standard input)\n");
    return 1;
}

// Reads "-wait N" into limit; false for anything else.
bool parse_wait(const Args& args, int& limit) {
    if (args.empty()) return true;
    if (args.size() != 2 || args[0] != "-wait") return false;
    std::string text(args[1]);
    char* end = nullptr;
    long n = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || n < 1 || n > 3600) return false;
    limit = static_cast<int>(n);
    return true;
}

int cmd_init(const Args& args) {
    if (args.size() > 1 || (args.size() == 1 && args[0] != "-no_server")) return usage();
    return setup_Init(!args.empty()) ? 0 : 1;
}

int cmd_start(const Args& args) {
    SetupLimits limits;
    if (!parse_wait(args, limits.start)) return usage();
    return setup_Start(limits) ? 0 : 1;
}

int cmd_stop(const Args& args) {
    SetupLimits limits;
    if (!parse_wait(args, limits.stop)) return usage();
    return setup_Stop(limits) ? 0 : 1;
}

int cmd_status(const Args& args) {
    if (!args.empty()) return usage();
    return setup_Status() ? 0 : 1;
}

int cmd_adduser(const Args& args) {
    if (args.size() != 1) return usage();
    return setup_AddUser(args[0], STDIN_FILENO) ? 0 : 1;
}

struct Command {
    std::string_view name;
    int (*run)(const Args&);
};

const Command kCommands[] = {
    {"init", cmd_init},     {"start", cmd_start},     {"stop", cmd_stop},
    {"status", cmd_status}, {"adduser", cmd_adduser},
};

}  // namespace

int main(int argc, char** argv) {
    // Peers that go away must not end this process.
    ::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) return usage();
    Args args(argv + 2, argv + argc);
    // The daemons work in the home and every program finds it through
    // KIV_HOME, so it is exported in absolute form.
    std::string home = prod_GetHome();
    if (auto absolute = Path_MakeAbsolute(home); absolute && *absolute != home) {
        Env_Set("KIV_HOME", *absolute);
        prod_ResetCache();
    }
    for (const Command& c : kCommands)
        if (c.name == argv[1]) return c.run(args);
    return usage();
}
