// Volume facts of a path, judged at its nearest existing parent, so that a
// path that is still to be made can be asked about. Operations that fail
// return nullopt or false and leave the reason in errno; nothing here prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The mount point of the file system that holds the path.
std::optional<std::string> vol_root(const char* path);
// The bytes of the path's file system that the process may still fill.
std::optional<std::uint64_t> vol_free_bytes(const char* path);
// True when the path is absolute and lies on a local file system.
bool vol_is_local_absolute(const char* path);
