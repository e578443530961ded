// Readying databases for a new product administrator: the account gets the
// database-administrator privilege on the server and access to every file
// of the database directory, before the administrator user is switched.
#pragma once

#include <string_view>

// Shuts the database down (its outcome does not stop the preparation), then
// prepares it; domain may be null. False after a message.
bool kivdbpauc_prepare_admin_user_change(std::string_view dbpath, const char* user,
                                         const char* domain);
// Locks the database, prepares it and commits; an untaken lock is never
// released.
bool Kstdbpauc_prepare(std::string_view dbpath, const char* user, const char* domain);
// The privilege on the open, locked database, then the file access.
bool Kstdbpauc_prepare_database(std::string_view dbpath, std::string_view dbname, const char* user,
                                const char* domain);
// Grants the user change access to the whole database directory tree.
bool Kstdbpauc_add_access(std::string_view dbpath, const char* user, const char* domain);
// Grants the database-administrator privilege to the user on the open
// database. False for a name over 32 characters (the privilege is then not
// asked for) and when the server refused the grant.
bool dbi_grant_dba(std::string_view dbname, std::string_view user);
// The statement that grants the privilege: the user is one quoted name with
// every double quote inside it doubled.
std::string dbi_grant_dba_statement(std::string_view user);
