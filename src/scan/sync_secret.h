// The one-time secret of a sync daemon. The daemon makes it at start and
// tells only its starter (its standard output); the client presents it as
// the first message of the connection, and the daemon serves no connection
// that does not. The secret is never logged.
#pragma once

#include <string>
#include <string_view>

// A presented secret longer than this is refused before it is read.
inline constexpr std::size_t SYNC_SECRET_MAX = 64;

// 128 bits from the kernel's random source as 32 hex digits; empty when the
// source fails.
std::string sync_make_secret();
// Compares without stopping at the first difference, so that the time of a
// refusal tells nothing of the secret.
bool sync_same_secret(std::string_view a, std::string_view b);
// Overwrites the text and empties it.
void sync_forget_secret(std::string& secret);
