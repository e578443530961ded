// The parts of a synchronisation: a source yields the entries of the source
// tree in pre-order and tells a visitor as it enters and leaves each one; a
// sink receives every entry; a remover takes away what the destination has
// and the source lacks. Every part is replaceable, so local scans, listings
// read from a daemon, comparisons and deletions combine freely.
#pragma once

#include <cstdint>
#include <string>

enum class SyncKind : std::uint8_t {
    File,
    Dir,
    Link,   // a symbolic link, copied as a link
    Other,  // devices, fifos, sockets, and names whose status can't be read: never copied
};

// One entry of the pipeline. Directories carry size 0 and mtime 0.
struct SyncFileInfo {
    std::string path;  // full path on the side that produced the entry
    std::int64_t size = 0;
    std::int64_t mtime = 0;  // seconds since 1970
    SyncKind kind = SyncKind::File;
    // The file type and permission bits as the producing side's lstat saw
    // them; 0 when unknown.
    std::uint32_t mode = 0;
    // Size and mtime came over the wire, which carries their low 32 bits only.
    bool wire = false;
};

class SyncVisitor {
public:
    virtual ~SyncVisitor() = default;
    virtual void enter(const SyncFileInfo& entry) = 0;
    // A file is left at once, a directory after its contents.
    virtual void leave(const SyncFileInfo& entry) = 0;
    // A name the source has but does not hand out (unreadable or special):
    // its destination copy must survive.
    virtual void skip(const SyncFileInfo& entry) { (void)entry; }
};

class SyncSource {
public:
    virtual ~SyncSource() = default;
    // 0 with the next entry filled in; -1 at the end (errno 0) or on a
    // failure (errno says which).
    virtual int next(SyncFileInfo& entry) = 0;
};

class SyncSink {
public:
    virtual ~SyncSink() = default;
    // 0, or -1 to stop the synchronisation.
    virtual int process(const SyncFileInfo& entry) = 0;
    // Called once after the last entry, also after a failure: finishes
    // deferred work. 0 or -1.
    virtual int finish() { return 0; }
};

class SyncRemover {
public:
    virtual ~SyncRemover() = default;
    // Removes the entry name of the open directory dirfd; path names it in
    // messages. The directory was opened without following links, so
    // nothing outside the destination is reached through one.
    virtual void remove(int dirfd, const std::string& name, const std::string& path) = 0;
};

// The option flags of a run, process-wide, all clear at start.
enum SyncOption : int {
    SYNC_VERBOSE = 0,
    SYNC_CONTENT = 1,  // compare contents as well as size and time
    SYNC_NO_COPY = 2,
    SYNC_NO_DELETE = 3,
    SYNC_VERIFY = 4,  // compare every copy with its source, copy once more when they differ
};
bool sync_option_get(SyncOption option);
void sync_option_set(SyncOption option);
void sync_option_clear(SyncOption option);
