// The two ends of a listing that travels over a connection: the daemon's
// visitor that writes it, and the client's source that reads it back under
// the client's own path of the source root.
//
// The listing is the pre-order walk of the source root: an entry record on
// entering each name (directories with size 0 and mtime 0), a leave marker on
// leaving it; the first record is the root itself, the last marker closes it.
#pragma once

#include <memory>
#include <string_view>

#include "scan/sync_stream.h"
#include "scan/sync_types.h"

// Received names are single path names of at most this many bytes...
inline constexpr std::size_t SYNC_MAX_NAME = 255;
// ...nested at most this deep below the root.
inline constexpr int SYNC_MAX_DEPTH = 512;

// Writes each entry it visits. Names the walk skips are listed as well (size
// 0, mtime 0), so that the client keeps its copies of them. Write failures
// don't reach the walk: failed() tells.
class SyncStreamWriter final : public SyncVisitor {
public:
    explicit SyncStreamWriter(SyncOutStream& out) : out_(out) {}
    void enter(const SyncFileInfo& entry) override;
    void leave(const SyncFileInfo& entry) override;
    void skip(const SyncFileInfo& entry) override;
    bool failed() const { return out_.failed(); }

private:
    SyncOutStream& out_;
};

// Yields the listed entries under local_root, telling visitor as it goes.
// Each entry's kind comes from the local file system (a name missing there
// reads as a file, whose copy then fails); contents listed under a name that
// is no directory here (a link, a file) are read and passed over, never
// followed. The stream ends normally only
// with the root's leave marker; a failed read, a name that is empty, "." or
// "..", holds "/" or a NUL, is too long, or nests too deep ends it with -1
// (EPIPE, EPROTO) and no further leave, so nothing more gets deleted.
std::unique_ptr<SyncSource> sync_remote_source_new(SyncInStream& in, std::string_view local_root,
                                                   SyncVisitor& visitor);
