// A stand-in for the client host in the tests of `kiv start`: it records how
// it was started (its arguments, the variables kiv hands it, its open
// descriptors) in the file KIV_FAKE_CI_RECORD names, writes a line to its
// log, and then reports a ready session or fails, as KIV_FAKE_CI_MODE says.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    const char* record = std::getenv("KIV_FAKE_CI_RECORD");
    const char* mode = std::getenv("KIV_FAKE_CI_MODE");
    if (!record || !mode) return 2;
    int extra = 0;
    for (int fd = 4; fd < 256; ++fd)
        if (fcntl(fd, F_GETFD) >= 0) ++extra;
    FILE* f = std::fopen(record, "w");
    if (!f) return 2;
    for (int i = 1; i < argc; ++i) std::fprintf(f, "arg %s\n", argv[i]);
    for (const char* name : {"KIV_PASSWORD", "KIV_READY_FD", "KIV_UILOG"}) {
        const char* v = std::getenv(name);
        std::fprintf(f, "%s %s\n", name, v ? v : "(unset)");
    }
    std::fprintf(f, "extra descriptors %d\n", extra);
    std::fprintf(f, "session leader %s\n", getsid(0) == getpid() ? "yes" : "no");
    std::fclose(f);

    std::printf("host: started\n");
    std::fflush(stdout);
    if (std::strcmp(mode, "ready") == 0) {
        const char* fd = std::getenv("KIV_READY_FD");
        if (!fd) return 2;
        const char line[] = "vm:4711:127.0.0.1\n";
        if (write(std::atoi(fd), line, sizeof line - 1) != sizeof line - 1) return 2;
        return 0;
    }
    std::printf("Unable to validate the password.\n");
    return 1;
}
