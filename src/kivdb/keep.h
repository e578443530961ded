// What a restore or unpack over an existing database keeps until the new
// one is complete: the old directory, moved aside whole within its parent,
// and a copy of the old server database in the server's own format, with
// the dbspace it lived in. A run that fails, at any step and for any
// reason, removes what it made and puts the kept ones back, so that a full
// disk or an interrupt leaves the database at its path as it was.
#pragma once

#include <string>

class KivdbKept {
public:
    KivdbKept() = default;
    // Puts back whatever was kept and not yet discarded or put back.
    ~KivdbKept();
    KivdbKept(const KivdbKept&) = delete;
    KivdbKept& operator=(const KivdbKept&) = delete;

    // Copies the server database name (when server_db is set; the copy is
    // made before anything changes) and moves the directory target aside
    // (when it exists). False after a message, with nothing changed.
    bool keep(const std::string& target, const std::string& name, bool server_db);
    // Drops the kept server database; until this has succeeded, putting
    // back leaves the server database alone, as it still is the old one.
    bool drop();
    // Brings the old database back, once the caller has removed what its
    // run made at target; false after a message naming where the kept
    // copy stays.
    bool put_back();
    // The new database is complete: what the old directory held beyond it
    // joins it (what the archive replaced stays replaced; the old
    // db/DBINFO becomes db/DBINFO.sav), and the rest of the kept copy goes.
    void discard();

private:
    std::string target_, name_;
    std::string hold_;      // the private directory beside target, "" when none
    bool has_dir_ = false;  // hold_/dir is the old directory
    bool has_db_ = false;   // hold_/server.copy is the old server database
    bool dropped_ = false;  // the old server database was dropped
    std::string dbspace_;   // where the old server database lived
};
