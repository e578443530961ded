// What the server's tools share: the server they work on and their answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestrion/server.h"

namespace kst {

// The server of this machine's settings (KESTRIONSERVER, else the computer name).
std::string kd_server();
// Asks a yes/no question on the terminal; true for an answer starting with y.
bool kd_confirm(std::string_view question);
// Prints that the server does not run and returns the tools' exit code for it.
int kd_not_initialized(std::string_view server);
// The banner line of a running server.
std::string kd_banner(std::string_view server);

// The server's configuration file: $KESTRIONDIR/etc/$KDCONFIG, else the one
// of the server's installation record; "" when neither is known.
std::string kd_config_path();
// The value of a parameter line of the configuration file (its first).
std::optional<std::string> kd_config_param(std::string_view name);
// Sets a parameter on every line that names it, or appends it; the file is
// replaced atomically. Values with blanks or line ends are refused.
bool kd_config_set(std::string_view name, std::string_view value, std::string* err);
// Starts the follower of a standby server, kdfollow beside this program: a
// detached process that holds the server's follower lock and copies the
// primary's changes while the server runs; it ends at once when another one
// holds the lock. A follower that cannot be started is reported on standard
// error.
void kd_start_follower(const std::string& server);
// Waits, at most the seconds given, until no follower of the server runs
// (it ends at its next look after the server went off-line); true then.
bool kd_wait_follower_ended(const std::string& server, int seconds);
// Parses a non-negative decimal number, all of the text.
std::optional<long long> kd_number(const char* text);

inline constexpr int KD_EXIT_NOT_RUNNING = 255;

}  // namespace kst
