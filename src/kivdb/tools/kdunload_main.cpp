// kdunload -t <file> <database>: writes a copy of the database, in the
// server's own format, with its serial counters. The copy is written
// beside the file and renamed over it only when it is whole and on disk.
// The tool asks no questions; an answer waiting on standard input is read
// and ignored.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kestrion/backup_api.h"
#include "kestrion/sqlrt.h"

namespace {

int usage(const char* program) {
    std::fprintf(stderr, "usage: %s -t <file> <database>\n", program);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || std::strcmp(argv[1], "-t") != 0) return usage(argv[0]);
    const std::string file = argv[2];
    const char* name = argv[3];
    if (!isatty(0)) {
        char line[256];
        if (!std::fgets(line, sizeof line, stdin)) {
        }
    }
    if (!sqlrt_open_database(name)) {
        std::fprintf(stderr, "%s: cannot open database %s: %s\n", argv[0], name,
                     sqlrt_status().message.c_str());
        return 1;
    }
    std::string beside = file + ".part" + std::to_string(getpid());
    std::string err;
    bool ok = kst_backup_to_file(beside, &err);
    if (ok && std::rename(beside.c_str(), file.c_str()) != 0) {
        err = "cannot rename " + beside + " to " + file;
        ::unlink(beside.c_str());
        ok = false;
    }
    sqlrt_close_database();
    if (!ok) {
        std::fprintf(stderr, "%s: cannot unload database %s: %s\n", argv[0], name, err.c_str());
        return 1;
    }
    std::printf("Database %s unloaded to %s.\n", name, file.c_str());
    return 0;
}
