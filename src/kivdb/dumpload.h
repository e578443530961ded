// Dumping a database's server data to a file or standard output, and
// loading such a dump into a new or existing database.
#pragma once

#include <string_view>

// Writes the dump (file: a path, a directory or "" for <name>.dmp in it or
// in the current directory, "-" for standard output) with the database
// locked. A file is written beside and renamed in, so a failed dump leaves
// an earlier file as it was. unload_tool: the server's own unload format
// (<name>.odp; not to standard output).
bool kivdb_dump(std::string_view dbpath, std::string_view file, bool unload_tool = false);

struct KivdbLoad {
    const char* server = nullptr;   // nullptr: the default server
    const char* dbspace = nullptr;  // nullptr: the default dbspace
    bool overwrite = false;         // the directory may exist (its DBINFO is set aside)
    bool nocreate = false;          // load into the database that is there
    bool load_tool = false;         // the file is the server's unload format
};
// Loads the dump (file: a path, or "-" / "stdin" for standard input) into
// target, creating it first unless nocreate. A failure removes what this
// run made and nothing else.
bool kivdb_load(std::string_view file, std::string_view target, const KivdbLoad& how);
