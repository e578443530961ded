// The process environment: variables read, set and removed, references in
// texts expanded, search paths built and walked, and the running system named.
//
// Every variable read or set here is remembered, with the NAME=value text that
// the process environment itself holds, so children inherit what was set. The
// process environment stays the truth: a variable changed behind this
// interface is read afresh. Names are case-sensitive. Failures leave the
// reason in errno and push nothing: ENOENT (2) absent or exhausted, E2BIG (7)
// over the 4096-character limit, EINVAL (22) a name that cannot be a variable
// (empty, or holding "=" or a NUL).
//
// Everything here is process-wide and used from one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The longest NAME=value text, value read from the system or expansion result.
inline constexpr std::size_t ENV_MAX_TEXT = 4096;

// Sets a variable in the process environment; E2BIG when NAME=value would be
// longer than 4096 characters or cannot be allocated.
bool Env_Set(std::string_view name, std::string_view value);
// Env_Set of a NAME=value text split at its first "="; E2BIG for texts of 4096
// characters or more and for texts without "=".
bool Env_SetTraditional(std::string_view text);
// The value of a variable; ENOENT when unset, E2BIG for a value of 4097
// characters or more. A value first read here is remembered as if set.
std::optional<std::string> Env_Get(std::string_view name);
// The NAME=value text of a variable, as Env_Get finds it.
std::optional<std::string> Env_GetEntry(std::string_view name);
// The value of a variable read or set through this interface (the process
// environment is not asked about others); nullopt when there is none.
std::optional<std::string> Env_FindSet(std::string_view name);
// Forgets the variable and removes it from the process environment; false
// (ENOENT) when the process environment did not hold it.
bool Env_Unset(std::string_view name);
// The NAME=value entries of the process environment in order; nullopt
// (ENOENT) after the last. Env_GetFirst restarts the walk.
std::optional<std::string> Env_GetFirst();
std::optional<std::string> Env_GetNext();

// directory ":" list, or list ":" directory; no ":" when either is empty.
// E2BIG when the result would be longer than 4096 characters.
std::optional<std::string> Env_PrependPath(std::string_view list, std::string_view directory);
std::optional<std::string> Env_PostpendPath(std::string_view list, std::string_view directory);
// Walks a ":"-separated list: Env_GetPathFirst takes a copy of the list (E2BIG
// for 4097 characters or more) and returns its first element, Env_GetPathNext
// the next one. An empty element between two ":" is "". nullopt (ENOENT) when
// nothing is left; a trailing ":" ends the list.
std::optional<std::string> Env_GetPathFirst(std::string_view list);
std::optional<std::string> Env_GetPathNext();

// Replaces %NAME% references, then $NAME and ${NAME} references, by the
// variables' values. An unknown %NAME% stays as written; an unknown $NAME
// (or a "$" without a name) is dropped. nullopt with E2BIG when a pass's
// result would be longer than 4096 characters, with EINVAL for a "${"
// without its "}".
std::optional<std::string> Env_Expand(std::string_view text);

// Operating-system codes by the system name that uname reports.
enum Env_OsCode : int {
    ENV_OS_UNKNOWN = 0,
    ENV_OS_WINDOWS = 101,
    ENV_OS_WINDOWS_NT = 102,
    ENV_OS_WINDOWS_95 = 103,
    ENV_OS_HPUX = 201,
    ENV_OS_SUNOS = 202,
    ENV_OS_AIX = 203,
    ENV_OS_IRIX = 204,
    ENV_OS_OSF1 = 205,
    ENV_OS_SINIX_N = 206,
    ENV_OS_SINIX_Y = 207,
    ENV_OS_IRIX64 = 208,
    ENV_OS_LINUX = 209,
    ENV_OS_RELIANT_N = 210,
    ENV_OS_RELIANT_Y = 211,
};

// Operating-system families.
enum Env_OsFamily : int {
    ENV_OSFAMILY_UNKNOWN = 0,
    ENV_OSFAMILY_WINDOWS = 100,
    ENV_OSFAMILY_UNIX = 200,
};

struct EnvOsVersion {
    int major = 0;
    int minor = 0;
};

// The code of the running system; ENV_OS_UNKNOWN (errno ENOENT) for a system
// name outside the table.
Env_OsCode Env_GetOsSpecific();
// The family of the running system's code.
Env_OsFamily Env_GetOs();
// The running system's version: the release's leading "major.minor" (after its
// first "." when it does not begin with a digit); zeros when there is none or
// the system is unknown.
EnvOsVersion Env_GetOsVersion();
int Env_GetOsVersionMajor();
int Env_GetOsVersionMinor();

// The login name of the current user from the user database; "" when unknown.
std::string Env_GetLogin();
