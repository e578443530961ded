// Packing a database into a pack archive, and unpacking one into a new
// database; either end may be a standard stream ("-").
#pragma once

#include <string_view>

// Writes the pack of the database (file: a path, a directory, "" for the
// current directory, or "-" for standard output) at the level 1 to 9; with
// check the database is checked first, and a failed check still packs and
// gives false. The database is protected meanwhile and left as it was.
bool kivdbpa_pack(std::string_view dbpath, std::string_view file, int level, bool check);

struct KivdbUnpack {
    const char* server = nullptr;   // nullptr: the default server
    const char* dbspace = nullptr;  // nullptr: the default dbspace
    bool overwrite = false;         // the directory may exist already
};
// Makes the database at target from the pack file ("-": standard input,
// read whole and vetted before anything is made). A failure removes only
// what this run made.
bool kivdbunp_unpack(std::string_view file, std::string_view target, const KivdbUnpack& how);
