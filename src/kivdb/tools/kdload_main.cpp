// kdload -t <file> <database> [-d <dbspace>]: creates the database in the
// dbspace (the server's default without -d) and fills it from a file that
// kdunload wrote. A database of that name that exists already is refused
// and left alone; when the load fails, the database this run created is
// dropped again and nothing else.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "kestrion/backup_api.h"
#include "kestrion/sqlrt.h"

namespace {

int usage(const char* program) {
    std::fprintf(stderr, "usage: %s -t <file> <database> [-d <dbspace>]\n", program);
    return 1;
}

bool valid_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@')) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 6) return usage(argv[0]);
    if (std::strcmp(argv[1], "-t") != 0 || (argc == 6 && std::strcmp(argv[4], "-d") != 0))
        return usage(argv[0]);
    const std::string file = argv[2], name = argv[3];
    const std::string dbspace = argc == 6 ? argv[5] : "";
    // The names go into statements: only plain names are taken.
    if (!valid_name(name) || (!dbspace.empty() && !valid_name(dbspace))) {
        std::fprintf(stderr, "%s: invalid database or dbspace name\n", argv[0]);
        return 1;
    }
    if (!isatty(0)) {
        char line[256];
        if (!std::fgets(line, sizeof line, stdin)) {
        }
    }
    if (::access(file.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], file.c_str());
        return 1;
    }
    if (sqlrt_open_database(name)) {
        sqlrt_close_database();
        std::fprintf(stderr, "%s: database %s already exists\n", argv[0], name.c_str());
        return 1;
    }
    std::string create = "create database " + name;
    if (!dbspace.empty()) create += " in " + dbspace;
    if (!sqlrt_exec_immediate(create + " with log")) {
        std::fprintf(stderr, "%s: cannot create database %s: %s\n", argv[0], name.c_str(),
                     sqlrt_status().message.c_str());
        return 1;
    }
    sqlrt_close_database();
    std::string err;
    bool ok = sqlrt_open_database(name, true);
    if (!ok) err = sqlrt_status().message;
    ok = ok && kst_restore_from_file(file, &err);
    sqlrt_close_database();
    if (!ok) {
        // Only the database this run made goes.
        sqlrt_exec_immediate("drop database " + name);
        std::fprintf(stderr, "%s: cannot load database %s: %s\n", argv[0], name.c_str(),
                     err.c_str());
        return 1;
    }
    std::printf("Database %s loaded from %s.\n", name.c_str(), file.c_str());
    return 0;
}
