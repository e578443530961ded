// The server's mode: read from the status tool's banner, changed with the
// mode tool or by starting the server's service.
#pragma once

#include <optional>
#include <string_view>

#include "kivsrv/srv.h"

// The state the banner names; nullopt after a message when none is named
// in 20 runs of the status tool.
std::optional<ServerState> SrvState_GetState();
// The state of a banner text, nullopt when it names none.
std::optional<ServerState> SrvState_FromOutput(std::string_view output);
bool SrvState_Offline();
bool SrvState_Online(std::string_view kdconfig);
bool SrvState_Quiescent(std::string_view kdconfig);
