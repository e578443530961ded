// The shutdown driver.
#include "kivdb/shutdown.h"

#include <string>
#include <vector>

#include "base/interrupt.h"
#include "base/path.h"
#include "base/product.h"
#include "emi/console.h"
#include "kivdb/admin.h"
#include "kivdb/info.h"
#include "kivdb/protect.h"
#include "platform/process.h"

namespace {

constexpr const char* kProductName = "Vardle Pelmora Braidwell";

bool canceled() {
    if (!Interrupt_occurred()) return false;
    message_print(MSG_OUT, "Database shutdown canceled.\n");
    return true;
}

// kiv_tqi with the three libraries, the module, the function and the path.
std::vector<std::string> shutdown_command(const std::string& dbpath) {
    std::string lib = Path_AddName(prod_GetHome(), "lib");
    std::vector<std::string> argv{Path_AddName(prod_GetBindir().value_or(""), "kiv_tqi")};
    for (const char* l : {"rfclib.a", "adminlib.a", "libAPItq.a"}) {
        argv.push_back("-l");
        argv.push_back(Path_AddName(lib, l));
    }
    argv.insert(argv.end(), {"rfc_shutdown", "Shutdown_db", dbpath});
    return argv;
}

}  // namespace

bool kivdbsh_shutdown(std::string_view given) {
    if (!kivdbut_admit(KivdbDriver::Shutdown)) return false;
    if (canceled()) return false;
    std::string path(given);
    if (!Path_IsThere(path)) {
        message_print(MSG_ERROR, "Database %s does not exist.\n", path.c_str());
        return false;
    }
    // The engines serve the recorded path, which may differ from the given one.
    std::string dbpath;
    if (!kivdb_info(path, INFO_DBPATH, dbpath)) {
        message_print(MSG_ERROR, "kivdb_info() failed.\n");
        return false;
    }
    message_print(MSG_DEBUG, "DBPATH=%s\n", dbpath.c_str());
    if (!kivdbpr_protect(dbpath)) {
        message_print(MSG_ERROR, "Database protect failed for %s.\n", dbpath.c_str());
        return false;
    }
    message_print(MSG_DEBUG, "Database is protected.\n");
    if (canceled()) return false;
    auto argv = shutdown_command(dbpath);
    message_print(MSG_DEBUG, "About to execute command: %s\n", plat_join_command(argv).c_str());
    if (canceled()) return false;
    auto status = plat_run(argv);
    if (!status || *status != 0) {
        message_print(MSG_ERROR,
                      "Database shutdown failed.\nUsers may still be in the database.\n");
        return false;
    }
    message_print(MSG_OUT, "%s database %s is now inactive.\n", kProductName, dbpath.c_str());
    message_print(MSG_OUT, "Use 'kivdb unprotect' to make it usable again.\n");
    return true;
}
