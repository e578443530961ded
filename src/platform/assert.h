// Consistency checks for our own bugs. Bad input never reaches these: it gets
// a numbered message instead.
#pragma once

// Prints "Assertion failed: file F, line L" on standard error and aborts.
[[noreturn]] void kiv_assert_fail(const char* file, int line);
// Prints "Illegal nil pointer: file F, line L" on standard error and aborts.
[[noreturn]] void kiv_nil_fail(const char* file, int line);

#define KIV_ASSERT(cond) \
    ((cond) ? static_cast<void>(0) : kiv_assert_fail(__FILE__, __LINE__))
#define KIV_NOT_NIL(ptr) \
    ((ptr) != nullptr ? static_cast<void>(0) : kiv_nil_fail(__FILE__, __LINE__))
