// kivdb_names_kst: lists the databases of this machine's default server and
// checks that the server's system databases exist.
#include <cstring>
#include <string>
#include <string_view>

#include "base/interrupt.h"
#include "dbutil/dbu.h"
#include "dbutil/kstdbut.h"
#include "emi/console.h"
#include "kestrion/sqlrt.h"
#include "kivdb/admin.h"

namespace {

// Reports the databases of the default server, keeping its system databases apart from the rest.
// main first finds and sets up the server, then reads the one optional argument into a Mode, and
// only then fetches the names. One pass over the names marks the system databases found and prints
// and counts the others, with list_long opening each one in long mode. What follows depends on the
// mode: the check answers through its exit code, while the other modes report missing system
// databases and still return 0.
enum class Mode { Plain, Long, Check };

// The system databases, in the order they are reported; a database counts
// as one when its name begins with the system name.
struct SystemDb {
    const char* name;
    const char* missing;  // the error of the listing
    bool present = false;
};

bool starts_with(std::string_view text, std::string_view prefix) {
    // A text shorter than the prefix is compared whole and does not match: "kst" does not start
    // with "kstmaster".
    return text.substr(0, prefix.size()) == prefix;
}

void list_long(const std::string& name) {
    // These stand in the line when the database cannot be opened or dbu_is_cm says no, so every
    // name passed in still gets its line.
    std::string release = "Unknown", path = "dbpath not available";
    if (dbu_open_quiet(name.c_str(), DBU_SHARED) && dbu_set_lock_mode(0) && dbu_is_cm()) {
        release = dbu_get_dbversion_d();
        // The path is asked for only when a release was found; an empty path leaves the fallback
        // text in place.
        std::string p = release.empty() ? "" : dbu_get_dbpath();
        if (!p.empty()) path = p;
    }
    message_print(MSG_OUT, "%-20s %-10s %s\n", name.c_str(), release.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    etc_start_winsock();
    kivdbut_use_router_admin();
    auto server = Kstdbut_dflt_server();
    if (!server) {
        message_print(MSG_ERROR, "Could not determine default database server.\n");
        return 1;
    }
    // This comes before the arguments are looked at, so even a wrong argument is reported only
    // once the server is set up.
    if (!Kstdbut_setup_server(server->server)) {
        message_print(MSG_ERROR, "Cannot query databases since information needed\n");
        message_print(MSG_OUT, "        to connect to the database server %s cannot be set.\n",
                      server->server.c_str());
        return 1;
    }
    Mode mode = Mode::Plain;
    if (argc == 2 && std::strcmp(argv[1], "-l") == 0) {
        mode = Mode::Long;
    } else if (argc == 2 && std::strcmp(argv[1], "-c") == 0) {
        mode = Mode::Check;
    } else if (argc == 2 && (std::strcmp(argv[1], "-d") == 0 || std::strcmp(argv[1], "-e") == 0 ||
                             std::strcmp(argv[1], "-s") == 0)) {
        // The authentication choices of kivdb auth belong to the other
        // database product; this server has none to show or set.
        message_print(MSG_ERROR, "The database server %s has no authentication configuration.\n",
                      server->server.c_str());
        return 1;
    } else if (argc != 1) {
        message_print(MSG_ERROR, "Usage: %s [-l]\n", argv[0]);
        return 1;
    }
    // The array is not const because the pass over the names sets present, which starts out false
    // in each entry.
    SystemDb system[] = {
        {"kstmaster", "'kstmaster' database does not exist.\n"},
        {"kstutils", "ERROR: 'kstutils' database does not exist.\n"},
        {"kstuser", "ERROR: 'kstuser' database does not exist.\n"},
        {"kstadmin", "ERROR: 'kstadmin' database does not exist.\n"},
    };
    auto names = sqlrt_db_names();
    // Only a failed query stops here. An empty list goes on, and all four system databases then
    // count as missing.
    if (!names) {
        message_print(MSG_ERROR, "Could not get the list of databases of server %s.\n",
                      server->server.c_str());
        return 1;
    }
    if (mode == Mode::Long) {
        message_print(MSG_OUT, "Kestrion Dbname      Version    Database Path\n");
        message_print(MSG_OUT, "==================== ========== =======================\n");
    }
    int count = 0;
    for (const auto& name : *names) {
        bool is_system = false;
        // One name sets both flags: "kstuser2" marks kstuser as present and is itself kept out of
        // the list.
        for (auto& s : system)
            if (starts_with(name, s.name)) is_system = s.present = true;
        // Names that begin with "kstha" are left out of the list and the count too, but they mark
        // no system database as present.
        if (is_system || starts_with(name, "kstha")) continue;
        ++count;
        if (mode == Mode::Long)
            list_long(name);
        else
            message_print(MSG_OUT, "%s\n", name.c_str());
    }
    if (mode == Mode::Check) {
        bool all = true;
        for (const auto& s : system) {
            // The loop does not stop at the first gap, so each missing database gets its own
            // message; a single one is enough for exit code 1.
            if (s.present) continue;
            all = false;
            message_print(MSG_DEBUG, "'%s' database does not exist.\n", s.name);
        }
        if (all)
            message_print(MSG_DEBUG,
                          "kstmaster, kstutils, kstuser, and kstadmin databases "
                          "exist.\n");
        return all ? 0 : 1;
    }
    if (mode == Mode::Long)
        message_print(MSG_OUT, "\nThere is a total of %d databases.\n\n", count);
    for (const auto& s : system) {
        if (s.present) continue;
        message_print(MSG_ERROR, "%s", s.missing);
        message_print(MSG_OUT,
                      "      This may represent database server was not installed properly.\n");
    }
    return 0;
}
