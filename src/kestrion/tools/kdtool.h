// What the server's tools share: the server they work on and their answers.
#pragma once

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

inline constexpr int KD_EXIT_NOT_RUNNING = 255;

}  // namespace kst
