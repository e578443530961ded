// The environment of the database server installed on this machine: its
// installation record (the registry key of the server named after this
// computer) read into the process environment, so that the server's tools
// and every later step find it by name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Reads KESTRIONDIR, KESTRIONSERVER (the normalised computer name when
// empty), KDCONFIG, KESTRIONKDHOSTS and REGMACHINE from the installation
// record into the environment, in this order; false after the messages, with
// the values read before the failure left set.
bool KstrEnv_SetEnv();
// The server form of a name (prod_GetKstServerName); nullopt after a message
// when room is below the name's length plus one.
std::optional<std::string> SrvCreate_ServerNameNorm(std::string_view source, std::size_t room);
// The server name of this computer (prod_GetLocalKstServerName), computed
// once; nullopt after a message.
std::optional<std::string> SrvUtil_GetServerName();
