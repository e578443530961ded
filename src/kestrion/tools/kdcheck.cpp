// kdcheck: checks databases.
//   kdcheck -cd database[:table] [-y]
//   kdcheck -cI database [-y]
// Checks the database's pages and, with a table, that the table exists;
// with -cI, that every index matches its table's rows. A
// clean check prints no word that begins with "error" or "warning"; each
// fault is one "ERROR: " line. Exit code 0 when clean, 1 after faults or a
// bad argument, 255 when the server is off-line.
#include <cstdio>
#include <string>
#include <vector>

#include "kestrion/server_admin.h"
#include "kestrion/tools/kdtool.h"

using namespace kst;

int main(int argc, char** argv) {
    std::string target;
    bool indexes = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "-cd" || a == "-cI") && i + 1 < argc && target.empty())
            target = argv[++i], indexes = a == "-cI";
        else if (a != "-y")
            target.clear(), i = argc;
    }
    if (target.empty() || (indexes && target.find(':') != std::string::npos)) {
        std::fprintf(
            stderr, "Usage: kdcheck -cd database[:table] [-y]\n       kdcheck -cI database [-y]\n");
        return 1;
    }
    std::string server = kd_server();
    if (server_mode(server) == ServerMode::Offline) return kd_not_initialized(server);
    size_t colon = target.find(':');
    std::string db = target.substr(0, colon);
    std::string table = colon == std::string::npos ? "" : target.substr(colon + 1);
    std::vector<std::string> problems;
    std::string err;
    std::printf("Validating database %s\n", db.c_str());
    if (!table.empty()) std::printf("Validating table %s\n", table.c_str());
    if (indexes) std::printf("Validating indexes\n");
    bool ran = indexes ? server_check_indexes(server, db, problems, &err)
                       : server_check_database(server, db, table, problems, &err);
    if (!ran) {
        std::printf("ERROR: %s\n", err.c_str());
        return 1;
    }
    for (auto& p : problems) std::printf("ERROR: %s\n", p.c_str());
    return problems.empty() ? 0 : 1;
}
