// Creating a database: the directory with its information files, and a
// logged database on the server holding the tables, the control rows, the
// default accelerated attributes, the default model and the indexes. The
// same driver prepares the targets of restore, unpack and load: an empty
// database (tables and control rows, left protected) in a new or existing
// directory, or only the directory files for the server's own load tool.
//
// A creation never touches a database that is already there: the path must
// be new (unless existing is set), and the server database must not exist,
// which is checked before any file is written. A failure removes only what
// this run made.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The product's name in the creation messages.
inline constexpr const char* KIVDB_PRODUCT = "Vardle Pelmora Braidwell";
// The dbspace a database goes to unless one is named.
inline constexpr const char* KIVDB_DEFAULT_DBSPACE = "kiv";

struct KivdbCreate {
    const char* server = nullptr;     // nullptr: the default server
    const char* dbspace = nullptr;    // nullptr: "kiv"
    const char* filelimit = nullptr;  // nullptr: none recorded
    bool empty = false;               // tables and control rows only; stays protected
    bool existing = false;            // the path may exist (its DBINFO is set aside)
    bool files_only = false;          // write the files, not the server database
};

bool kivdbcr_create(std::string_view dbpath, const KivdbCreate& how);

// The server-side part: db/kestriondb, then (unless files only) the server
// database. The database must have been found absent first.
bool Kstdbcr_create(std::string_view server, std::string_view dbpath, std::string_view dbspace,
                    bool empty, bool files_only);
// True when the server holds a database of that name; false when it does
// not or the check failed (failed is then set, after the report).
bool Kstdbcr_exists(const std::string& name, bool& failed);
bool Kstdbcr_close_database();

// The statements of the default model of a new database, in order.
const std::vector<std::string>& Kstdbcr_default_model();
// Runs them; false at the first failure, after its report.
bool Kstdbcr_load_default_model();
