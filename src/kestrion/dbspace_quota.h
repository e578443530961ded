// The size of a dbspace, shared by every connection of every process.
//
// A dbspace of limited size holds at most its size in database files (as
// dbspace_used_bytes counts them; a write-ahead log stands for the server's
// log, which has a dbspace of its own, and does not count).
// The limit is kept where the files grow: a layer under the engine sees
// every write that would make a watched file longer and, holding the
// dbspace's lock file (".kquota" in its folder) across the check and the
// write, lets it through only while the dbspace's files together stay within
// the size the server records now. So two sessions on two databases of one
// dbspace cannot fill it twice, and a chunk added by expand counts at once.
// A refused write is the engine's "disk full".
#pragma once

#include <string>
#include <string_view>

namespace kst {

// Puts the layer under every engine connection the process opens from now
// on; later calls do nothing. Files that nobody watches pass through as
// they are.
void dbspace_quota_install();
// Watches the database file (and its write-ahead log) as a file of the
// server's dbspace whose folder holds it; a file outside every dbspace, or
// in one without a limit, is not watched.
void dbspace_quota_watch(std::string_view server, const std::string& file);

}  // namespace kst
