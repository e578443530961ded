// Remote command execution, the parts that need no connection: the ports of
// the services, host and user names, the store of scrambled passwords that
// are tried in turn, and the user's ".netrc" file.
//
// Passwords are scrambled with the type-1 letter scheme together with their
// terminating zero byte, so a password of n characters has 2(n+1) letters.
// They are never printed; plain texts are wiped once used. Failures return
// false, 0 or nullopt and leave the reason in errno; nothing is printed and
// nothing is pushed on the error stack: the callers report.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Given as a password, selects the service that trusts the host instead of
// asking for a password.
inline constexpr const char* NET_NO_PASSWORD = "RIM\nZA\nQUILTBOX";
// A port argument meaning the default port of the service chosen.
inline constexpr int NET_DEFAULT_PORT = 65535;
inline constexpr std::size_t NET_MAX_PASSWORDS = 10;
inline constexpr std::size_t NET_NAME_MAX = 64;

// For protocol "tcp": "exec" 512, "shell" 514, "turbo" the port of the
// system's services database (0 when absent); else 0 with ENOENT.
int Net_GetPort(std::string_view service, std::string_view protocol);
// The official name of the host; a null host or "localhost" mean this host.
// A name that doesn't resolve but is a dotted address is looked up by
// address. nullopt when the host can't be resolved.
std::optional<std::string> Net_GetHostName(const char* host);
// The given user when not empty, else the login name of the process, else
// the name of its user id; nullopt when none can be had.
std::optional<std::string> Net_GetUser(const char* user);
bool Net_IsHostKnown(const char* host);
// True when the host resolves and Net_GetUser gives a name.
bool Net_IsUserKnown(const char* host, const char* user);

// Replaceable scrambling; an empty function restores the built-in one. An
// encoder returns nullopt when it fails.
using NetCodeFunc = std::function<std::optional<std::string>(std::string_view)>;
void Net_SetEncodeFunc(NetCodeFunc fn);
void Net_SetDecodeFunc(NetCodeFunc fn);
// The scrambled / plain text; nullopt when it fails, and when decoding an
// empty text.
std::optional<std::string> Net_EncodePassword(std::string_view plain);
std::optional<std::string> Net_DecodePassword(std::string_view scrambled);

// Stores a scrambled password; false when the store holds 10 already
// (ENOSPC) or memory is exhausted.
bool Net_AddEncodedPassword(std::string_view scrambled);
// Scrambles and stores a plain password.
bool Net_AddPassword(std::string_view plain);
// The stored scrambled password at index (from 0); nullopt when out of range.
std::optional<std::string> Net_GetEncodedPassword(std::size_t index);
std::size_t Net_CountPasswords();
// Empties the store, wiping every password.
bool Net_ClearPasswords();

// The login and password that ".netrc" in the user's home gives for the
// host: "machine" selects (name compared without regard to case) and
// "default" applies when no earlier machine matched. Members stay unset when
// the file gives none.
struct NetrcEntry {
    std::optional<std::string> login;
    std::optional<std::string> password;
    ~NetrcEntry();
};
// nullopt with ENOENT when the file or the home is missing, and with EACCES
// when the file is not a regular file of the user's own or the group or
// others may use it: a password file must have mode 0600 or less.
std::optional<NetrcEntry> Net_ReadNetrc(const char* host);
// The next word of the file (words are separated by blanks, tabs and line
// ends); nullopt at its end.
std::optional<std::string> Net_NetrcToken(std::FILE* file);
