// kiv_unzip: decompresses standard input to standard output; a damaged or
// cut input ends with exit code 1.
#include <csignal>
#include <cstdio>
#include <string>

#include "kivdb/tools/zip_stream.h"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc != 1) {
        std::fprintf(stderr, "usage: %s\n", argv[0]);
        return 1;
    }
    std::string err;
    if (!zip_decompress(0, 1, &err)) {
        std::fprintf(stderr, "%s: %s\n", argv[0], err.c_str());
        return 1;
    }
    return 0;
}
