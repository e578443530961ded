// The target of a command that makes a database from a file (restore,
// unpack, load): the checks every one of them makes before it changes
// anything, in one order and with one set of messages.
#pragma once

#include <optional>
#include <string>

struct KivdbTargetRules {
    // The command for "A database path is required for <what>.\n"; nullptr
    // when the caller always has a path (restore takes the archive's).
    const char* required_for = nullptr;
    bool overwrite = false;      // /overwrite: an existing path is replaced
    bool existing_ok = false;    // load /nocreate: an existing path is taken as it is
    bool missing_warns = false;  // /overwrite on a missing path: a warning, not a refusal
};

// Checks the path in order: given; a valid database name as its last
// component; an existing parent directory; existing only with /overwrite
// (or existing_ok), and then a directory; missing with /overwrite refused
// unless missing_warns; absolute. Whether the path existed, or nullopt
// after the message.
std::optional<bool> kivdb_check_target(const std::string& target, const KivdbTargetRules& rules);
