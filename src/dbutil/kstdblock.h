// Whole-database locks of the administration tools, and the announcement
// that tells a database's users that one is about to be taken.
#pragma once

#include <string_view>

// Sends "The <name> database is being locked for the <command> command." to
// the users of the database through the command-line client's message
// command. Failures are reported; the lock goes ahead either way.
void Kstdbut_send_lock_message(std::string_view dbpath, std::string_view command);
// dbu_lock and dbu_unlock under the family's names.
int Kstdbut_lock(const char* name);
bool Kstdbut_unlock(int level);
