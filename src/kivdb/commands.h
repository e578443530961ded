// The handlers of the kivdb commands that this release carries.
#pragma once

#include <span>

#include "kivdb/kivdb.h"

// The whole command line, the program first.
bool kivdb_cmd_backup(std::span<const char* const> argv);
bool kivdb_cmd_check(std::span<const char* const> words);
bool kivdb_cmd_clr_binvals(std::span<const char* const> words);
bool kivdb_cmd_copy(std::span<const char* const> words);
bool kivdb_cmd_create(std::span<const char* const> words);
bool kivdb_cmd_delete(std::span<const char* const> words);
bool kivdb_cmd_drop(std::span<const char* const> words);
bool kivdb_cmd_dump(std::span<const char* const> words);
bool kivdb_cmd_info(std::span<const char* const> words);
bool kivdb_cmd_kddump(std::span<const char* const> words);
bool kivdb_cmd_kdload(std::span<const char* const> words);
bool kivdb_cmd_load(std::span<const char* const> words);
bool kivdb_cmd_pack(std::span<const char* const> words);
bool kivdb_cmd_protect(std::span<const char* const> words);
bool kivdb_cmd_refresh(std::span<const char* const> words);
bool kivdb_cmd_repair(std::span<const char* const> words);
bool kivdb_cmd_restore(std::span<const char* const> words);
bool kivdb_cmd_sa_mdlinst(std::span<const char* const> words);
bool kivdb_cmd_unpack(std::span<const char* const> words);
bool kivdb_cmd_unprotect(std::span<const char* const> words);
bool kivdb_cmd_update(std::span<const char* const> words);
bool kivdb_cmd_update_statistics(std::span<const char* const> words);
bool kivdb_cmd_auth(std::span<const char* const> words);
bool kivdb_cmd_prepare_admin_user_change(std::span<const char* const> words);
bool kivdb_cmd_shutdown(std::span<const char* const> words);
// The interpreter's exit code; 1 after a refusal or a usage error.
int kivdb_cmd_upgrade(std::span<const char* const> words);
// Sends every message, also the information notes, to standard error, so
// that standard output carries only data.
void kivdb_stderr_message_sink(const char* text, int type);
