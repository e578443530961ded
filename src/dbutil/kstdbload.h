// Filling a new database from a dump: with the product's loader
// (bin/dbutil/kivdb_load_kst, which leaves the indexes to its caller) or
// with the server's own load tool (kestrion/bin/kdload, for the files its
// unload tool writes). Both report every failure on the console and return
// false; a failed load leaves the database as the loader left it (the
// product's loader commits nothing of a cut or damaged dump).
#pragma once

#include <string_view>

// Loads the dump at source (a path, or "stdin" for our standard input) into
// the server database of dbpath on server, through kiv_unzip first when
// compressed, then opens the database exclusively and creates every index.
// Messages: "Loading database.\n"; "Database load canceled.\n" when an
// interrupt was seen before the loader runs (it then does not run);
// "Cannot load database.\n", "Cannot open database %s\n", "Cannot create
// indices for database.\n", "Cannot close database.\n".
bool Kstdbut_load(std::string_view dbpath, std::string_view server, std::string_view source,
                  bool compressed);

// Loads tape, a file of the server's unload tool, with the server's kdload
// into a database of dbpath's last component in dbspace (empty: "kiv"),
// then records dbpath as the database's path. On the tool's failure its two
// outputs are shown. "Database kdload canceled.\n" when an interrupt was seen
// before the tool runs.
bool Kstdbut_kdload(std::string_view dbpath, std::string_view server, std::string_view tape,
                    std::string_view dbspace);
