// Which server's copy of a database backup and check read: the database's
// own server, or this computer's server when it is a read-only standby that
// follows the database's server.
#pragma once

#include <optional>
#include <string>

struct KivdbServerCopy {
    std::string name;      // the server-side name to open: <plain name>@<server>
    std::string server;    // the server that holds that copy
    bool standby = false;  // the copy of a read-only standby
};

// The copy that the command ("backup" or "check") reads; nullopt after its
// message when the database can be read neither here nor on its server. A
// standby's copy is taken only when the standby follows the database's
// server; any other server of another name is refused.
std::optional<KivdbServerCopy> kivdb_server_copy(const std::string& dbpath, const char* command);
