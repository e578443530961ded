// The handlers of the kivdb commands that this release carries.
#pragma once

#include <span>

#include "kivdb/kivdb.h"

bool kivdb_cmd_create(std::span<const char* const> words);
bool kivdb_cmd_delete(std::span<const char* const> words);
bool kivdb_cmd_drop(std::span<const char* const> words);
bool kivdb_cmd_info(std::span<const char* const> words);
bool kivdb_cmd_protect(std::span<const char* const> words);
bool kivdb_cmd_refresh(std::span<const char* const> words);
bool kivdb_cmd_unprotect(std::span<const char* const> words);
