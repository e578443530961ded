// The one-time secret of a sync daemon. The daemon makes it at start and
// tells only its starter (its standard output); the client presents it as
// the first message of the connection, and the daemon serves no connection
// that does not. The secret is never logged. It is made, compared and
// wiped by the functions of svc/secret.h.
#pragma once

#include <cstddef>

// A presented secret longer than this is refused before it is read.
inline constexpr std::size_t SYNC_SECRET_MAX = 64;
