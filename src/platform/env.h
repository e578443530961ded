// The process environment block and the name of the running system. The
// block is the C library's: children started with it inherit every change.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// The value of a variable, or nullptr; the text belongs to the block.
const char* plat_getenv(const char* name);
// Puts a NAME=value text into the block itself, not a copy: the caller keeps
// it alive and unchanged until the block no longer holds it (the variable was
// set again or removed). False with errno ENOMEM.
bool plat_putenv(char* text);
// Removes every entry of the name; false with errno EINVAL for a bad name.
bool plat_unsetenv(const char* name);
// Entry index of the block as NAME=value, nullptr past the last one.
const char* plat_environ_at(std::size_t index);

// What uname reports of the running system.
struct PlatSystemName {
    std::string sysname;  // "Linux"
    std::string release;  // "6.1.0-18-amd64"
    std::string version;  // "#1 SMP PREEMPT_DYNAMIC ..."
};
// nullopt with errno when the system does not answer.
std::optional<PlatSystemName> plat_uname();
