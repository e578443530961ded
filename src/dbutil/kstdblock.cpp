// The lock announcement and the lock wrappers.
#include "dbutil/kstdblock.h"

#include <cstdio>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/product.h"
#include "dbutil/dbu.h"
#include "emi/console.h"
#include "platform/process.h"

void Kstdbut_send_lock_message(std::string_view dbpath, std::string_view command) {
    std::string path(dbpath);
    std::string name = Path_GetNameLast(path);
    if (name.empty()) {
        message_print(MSG_ERROR, "Path_GetNameLast(%s) failed.\n", path.c_str());
        return;
    }
    std::string bin = prod_GetBindir().value_or("");
    std::string program = Path_AddName(bin, "kiv");
    if (program.empty()) {
        message_print(MSG_ERROR, "Path_AddName(%s, %s) failed.\n", bin.c_str(), "kiv");
        return;
    }
    if (!Path_IsFile(program)) {
        message_print(MSG_ERROR, "The file %s does not exist.\n", program.c_str());
        return;
    }
    std::string text = "\"The " + name + " database is being locked for the " +
                       std::string(command) + " command.\"";
    std::vector<std::string> argv{program, "message", "-d", "?" + name, text};
    message_print(MSG_OUT, "Sending the locking database message.\n");
    message_print(MSG_DEBUG, "About to execute command: %s\n", plat_join_command(argv).c_str());
    std::fflush(nullptr);
    int null_out = plat_open_output("NUL", false);
    Fd guard(null_out);
    auto status = plat_run(argv, ChildIo{-1, null_out, -1});
    if (!status || *status != 0) message_print(MSG_ERROR, "Cannot send database lock message.\n");
}

int Kstdbut_lock(const char* name) {
    return dbu_lock(name);
}

bool Kstdbut_unlock(int level) {
    return dbu_unlock(level);
}
