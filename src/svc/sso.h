// The single-sign-on step and the automount fix.
//
// Before stored credentials are asked for a remote start, the product's
// token checker (a Java helper) is given the router's port, the caller's
// text and the validity window on its standard input, each as five decimal
// digits of length and the bytes; its exit code 0 lets the start go on.
// Setting KIV_NO_SSO skips the step, which then reports failure.
//
// The automount fix removes the prefix named by AUTOMOUNT_FIX from the front
// of paths, so that directories seen through an automounter are reported
// without it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// True when the checker ran and ended with 0; false when KIV_NO_SSO is set
// or anything failed. Messages go to the standard error stream.
bool sso_check(std::string_view caller_text);
// sso_check after the switch test.
bool sso_run_javaw(std::string_view caller_text);
// The text after the first ":" of the router's address up to the next ":",
// "0" when the address is unknown or has no port.
std::string sso_router_port();
// Writes one message: false unless the length and the text were written whole.
bool sso_write_msg(int fd, std::string_view text);

// How long the step waits: the checker is sent end of input and terminated
// once `terminate` has passed, and the step gives up after `give_up`.
struct SsoLimits {
    std::chrono::milliseconds terminate{10000};
    std::chrono::milliseconds give_up{20000};
};
void sso_set_limits(const SsoLimits& limits);

// The prefix for a value (a null value means none): the value with a
// trailing "/" added when it has none, at most 512 characters; else empty.
std::string automnt_prefix(const char* value);
// The path without the prefix, keeping the prefix's final "/", or the path
// itself when it doesn't begin with the prefix. The one-argument form uses
// AUTOMOUNT_FIX, read once per process.
std::string automnt_fix(std::string_view path, std::string_view prefix);
std::string automnt_fix(std::string_view path);
