// The two database loaders.
#include "dbutil/kstdbload.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/interrupt.h"
#include "base/path.h"
#include "base/product.h"
#include "dbutil/dbtbl.h"
#include "dbutil/dbu.h"
#include "dbutil/dbuproc.h"
#include "dbutil/kstdbut.h"
#include "emi/console.h"
#include "platform/process.h"

namespace {

constexpr const char* kDefaultDbspace = "kiv";

// The server-side name of the database at dbpath on server, or nullopt
// after a message.
std::optional<std::string> target_name(std::string_view dbpath, std::string_view server) {
    std::string path(dbpath);
    if (Path_GetNameLast(path).empty()) {
        message_print(MSG_ERROR, "Path_GetNameLast(%s) failed.\n", path.c_str());
        return std::nullopt;
    }
    auto name = Kstdbut_create_database_name(path, server, 512);
    if (!name)
        message_print(MSG_ERROR, "Kstdbut_load: Cannot get KESTRION database name for %s\n",
                      path.c_str());
    return name;
}

// A program of the util or dbutil directory, or nullopt after "The file %s
// does not exist.\n".
std::optional<std::string> product_program(const std::optional<std::string>& dir,
                                           const char* name) {
    auto path = dbu_find_program(dir, name);
    if (!path)
        message_print(MSG_ERROR, "The file %s does not exist.\n",
                      Path_AddName(dir.value_or(""), name).c_str());
    return path;
}

// A tool of the server's bin directory, or nullopt after the message that
// stops a kdload.
std::optional<std::string> server_program(const char* name) {
    auto dir = prod_GetKstBindir();
    auto path = dbu_find_program(dir, name);
    if (!path)
        message_print(MSG_ERROR,
                      "The program %s cannot be found.  The database kdload cannot continue.\n",
                      Path_AddName(dir.value_or(""), name).c_str());
    return path;
}

// Opens the freshly loaded database exclusively and builds every index the
// loader left out.
bool index_loaded(const std::string& name) {
    message_print(MSG_DEBUG, "About to open database %s.\n", name.c_str());
    if (!dbu_open_db(name.c_str(), DBU_EXCLUSIVE)) {
        message_print(MSG_ERROR, "Cannot open database %s\n", name.c_str());
        return false;
    }
    message_print(MSG_DEBUG, "About to create indices.\n");
    bool ok = create_index_all();
    if (ok) {
        message_print(MSG_DEBUG, "Successfully created indices.\n");
        message_print(MSG_DEBUG, "About to close database.\n");
    } else {
        message_print(MSG_ERROR, "Cannot create indices for database.\n");
    }
    if (!dbu_close()) {
        message_print(MSG_ERROR, "Cannot close database.\n");
        return false;
    }
    return ok;
}

}  // namespace

bool Kstdbut_load(std::string_view dbpath, std::string_view server, std::string_view source,
                  bool compressed) {
    auto name = target_name(dbpath, server);
    if (!name) return false;
    auto loader = product_program(prod_GetDbutilDir(), "kivdb_load_kst");
    if (!loader) return false;
    std::vector<std::vector<std::string>> stages;
    if (compressed) {
        auto unzip = product_program(prod_GetUtilDir(), "kiv_unzip");
        if (!unzip) return false;
        stages.push_back({*unzip});
    }
    stages.push_back({*loader, *name});
    Fd in;
    if (source != "stdin") {
        std::string file(source);
        in.reset(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in.valid()) {
            message_print(MSG_ERROR, "Cannot open the dump file %s.\n", file.c_str());
            message_print(MSG_ERROR, "Cannot load database.\n");
            return false;
        }
    }
    message_print(MSG_OUT, "Loading database.\n");
    if (Interrupt_occurred()) {
        message_print(MSG_OUT, "Database load canceled.\n");
        return false;
    }
    if (!dbu_run_pipeline(stages, in.get(), -1, "load")) {
        message_print(MSG_ERROR, "Cannot load database.\n");
        return false;
    }
    return index_loaded(*name);
}

bool Kstdbut_kdload(std::string_view dbpath, std::string_view server, std::string_view tape,
                    std::string_view dbspace) {
    auto name = target_name(dbpath, server);
    if (!name) return false;
    auto tool = server_program("kdload");
    if (!tool) return false;
    std::string path(dbpath);
    std::vector<std::string> argv{*tool,
                                  "-t",
                                  std::string(tape),
                                  Path_GetNameLast(path),
                                  "-d",
                                  dbspace.empty() ? kDefaultDbspace : std::string(dbspace)};
    message_print(MSG_OUT, "Kdloading database.\n");
    if (Interrupt_occurred()) {
        message_print(MSG_OUT, "Database kdload canceled.\n");
        return false;
    }
    if (!dbu_run_server_tool(argv)) {
        message_print(MSG_ERROR, "Cannot load database.\n");
        return false;
    }
    if (!dbu_open_db(name->c_str(), DBU_EXCLUSIVE)) {
        message_print(MSG_ERROR, "Could not open database %s.\n", name->c_str());
        return false;
    }
    if (!dbu_set_dbpath(path)) {
        message_print(MSG_ERROR, "Failed to update control table with %s.\n", path.c_str());
        dbu_close();
        return false;
    }
    if (!dbu_close()) {
        message_print(MSG_ERROR, "Cannot close database.\n");
        return false;
    }
    // The server keeps one logging mode for all its databases, so a loaded
    // database needs no switch from unlogged to logged afterwards.
    return true;
}
