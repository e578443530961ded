/*
 * Thin wrappers over the C library's environment block and uname, turning their status codes into
 * bool, nullptr or nullopt.
 */
#include "platform/env.h"

#include <sys/utsname.h>

#include <cstdlib>

extern char** environ;

const char* plat_getenv(const char* name) {
    return std::getenv(name);
}

bool plat_putenv(char* text) {
    return putenv(text) == 0;
}

bool plat_unsetenv(const char* name) {
    return unsetenv(name) == 0;
}

const char* plat_environ_at(std::size_t index) {
    if (!environ) return nullptr;
    // Walks entry by entry, since nothing beyond the closing null pointer may be read.
    for (std::size_t i = 0; i < index; ++i)
        if (!environ[i]) return nullptr;
    return environ[index];
}

std::optional<PlatSystemName> plat_uname() {
    struct utsname names {};
    if (uname(&names) != 0) return std::nullopt;
    return PlatSystemName{names.sysname, names.release, names.version};
}
