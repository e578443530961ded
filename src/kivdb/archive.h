// Backup and pack archives: tar streams written by the util directory's
// archiver and compressed by kiv_zip, the description file BKINFO, and the
// pipelines that write, check and read them.
//
// An archive is written beside its final name and renamed into place only
// when every stage of the pipeline ended with status 0, so a failed run
// leaves whatever file was there before. An archive is read only after the
// whole stream was decompressed and listed and every member name vetted.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The members of a backup, of a backup made with /no_files, and of a pack,
// relative to the base directory, in archive order.
std::span<const char* const> kivdb_backup_members(bool no_files);
std::span<const char* const> kivdb_pack_members();

// The members of the list that exist below base, in order; nullopt after
// "Cannot read ..." for one that exists but cannot be read (what names the
// archive kind in that text: "backup" or "pack").
std::optional<std::vector<std::string>> kivdb_build_file_list(std::string_view base,
                                                              std::span<const char* const> list,
                                                              const char* what);

// Writes the archive of the members below base to file (a path, or "-" for
// standard output) through the archiver and kiv_zip at the level (0: the
// default). A file is written beside and renamed in at the end.
bool kivdb_write_archive(std::string_view base, const std::vector<std::string>& members,
                         const std::string& file, int level, const char* what);
// The last step of an archive written beside its file into part: when ok
// and no interrupt came, part takes file's name; otherwise, or when that
// rename fails (said), part is removed. Whether the archive is in place.
bool kivdb_place_archive(const std::string& part, const std::string& file, const char* what,
                         bool ok);

// Copies standard input into <dir>/stdin; the path, or nullopt after a
// message when a read or write failed.
std::optional<std::string> kivdb_spool_stdin(const std::string& dir);
// Decompresses and lists the whole archive (a path) and vets every member
// name: no absolute name, no "..", none of db/kestriondb and db/DBINFO in
// any spelling (db/./DBINFO, db//kestriondb).
// The member names, or nullopt after a message.
std::optional<std::vector<std::string>> kivdb_check_archive(const std::string& file,
                                                            const char* what);
// Extracts the vetted archive (a path) into dir, all members or the named
// ones. Without -P the archiver refuses "..", absolute names and writing
// through a link that an earlier member made; what it can still do, replace
// the files of the creation or leave a link that points elsewhere, is
// caught by KivdbOwnFiles.
bool kivdb_extract_archive(const std::string& file, const std::string& dir,
                           const std::vector<std::string>& only, const char* what);

// The identity (device and inode) of the files that a creation wrote in a
// new database directory (db, db/DBINFO, db/kestriondb), taken before an
// archive is extracted into it.
class KivdbOwnFiles {
public:
    explicit KivdbOwnFiles(const std::string& dir);
    // After the extraction: each of them is still the file the creation
    // wrote, and no symbolic link below the directory points outside it
    // (absolute, ".." past its top, or resolved elsewhere). False after a
    // message naming the archive.
    bool vet(const std::string& archive) const;

private:
    struct Mark {
        bool there = false;
        dev_t dev = 0;
        ino_t ino = 0;
    };
    std::string dir_;
    std::vector<Mark> marks_;
};

// A private directory (mode 0700) that is removed with its contents when the
// object ends.
class KivdbTempDir {
public:
    KivdbTempDir();
    ~KivdbTempDir();
    KivdbTempDir(const KivdbTempDir&) = delete;
    KivdbTempDir& operator=(const KivdbTempDir&) = delete;
    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The BKINFO lines of a backup, in file order.
struct KivdbBackupInfo {
    std::string version, platform, database, server, hostname, dbpath;
    bool no_files = false;
    std::string format;  // empty: platform_independent
};
// Writes <dir>/BKINFO beside and renames it in; false after a message.
bool kivdb_write_bkinfo(const std::string& dir, const KivdbBackupInfo& info);
// Reads all eight keys of a BKINFO file, sets each as an environment
// variable and prints it (at information level with show, else debug);
// false after "Could not find <key> in %s.\n".
bool kivdb_restore_read_bkinfo(const std::string& file, bool show);

// A member name without leading "./" and trailing "/".
std::string kivdb_plain_member(std::string name);
// What an extraction into an existing directory adds: the topmost member
// paths that are not there yet. Removing them undoes the additions; files
// that the archive replaced stay replaced.
std::vector<std::string> kivdb_new_paths(const std::string& dir,
                                         const std::vector<std::string>& members);
// Undoes a database that a restore or unpack made at target: the server
// database, and the directory when it is new; in a directory that was there
// before only the added paths go and the old description file comes back.
void kivdb_undo_target(const std::string& target, bool existed,
                       const std::vector<std::string>& added);
