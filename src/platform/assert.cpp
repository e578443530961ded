/*
 * Reports a failed check with its place on standard error, flushes the stream and aborts, so
 * neither function returns.
 */
#include "platform/assert.h"

#include <cstdio>
#include <cstdlib>

void kiv_assert_fail(const char* file, int line) {
    std::fprintf(stderr, "Assertion failed: file %s, line %d\n", file, line);
    std::fflush(stderr);
    std::abort();
}

void kiv_nil_fail(const char* file, int line) {
    std::fprintf(stderr, "Illegal nil pointer: file %s, line %d\n", file, line);
    std::fflush(stderr);
    std::abort();
}
