// kiv_zip [-1..-9]: compresses standard input to standard output (level 6
// unless given).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "kivdb/tools/zip_stream.h"

// Checks the one optional argument, then lets zip_compress work on descriptors 0 and 1; with
// SIGPIPE ignored, a reader that has gone away shows up as a write error with a message.
int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    int level = 6;
    if (argc > 2 || (argc == 2 && (std::strlen(argv[1]) != 2 || argv[1][0] != '-' ||
                                   argv[1][1] < '1' || argv[1][1] > '9'))) {
        std::fprintf(stderr, "usage: %s [-1..-9]\n", argv[0]);
        return 1;
    }
    // "-9" gives '9' - '0' = 9.
    if (argc == 2) level = argv[1][1] - '0';
    std::string err;
    if (!zip_compress(0, 1, level, &err)) {
        std::fprintf(stderr, "%s: %s\n", argv[0], err.c_str());
        return 1;
    }
    return 0;
}
