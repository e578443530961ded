#include "scan/sync_remote.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "scan/sync_fileops.h"

namespace {

SyncWireEntry wire_of(const SyncFileInfo& e) {
    SyncWireEntry w;
    w.name = sync_path_basename(e.path);
    if (e.kind != SyncKind::Dir) {
        w.size = static_cast<std::uint32_t>(e.size);
        w.mtime = static_cast<std::uint32_t>(e.mtime);
    }
    return w;
}

bool acceptable(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

class RemoteSource final : public SyncSource {
public:
    RemoteSource(SyncInStream& in, std::string_view root, SyncVisitor& visitor)
        : in_(in), path_(sync_path_trim(root)), visitor_(visitor) {}

    int next(SyncFileInfo& e) override {
        if (done_) return end(err_);
        for (;;) {
            SyncWireEntry w;
            if (!sync_read_entry(in_, w, SYNC_MAX_NAME)) return fail(errno ? errno : EPROTO);
            if (!w.name.empty() && !kinds_.empty() && kinds_.back() != SyncKind::Dir) {
                // Contents listed under a name that is no directory here (a
                // link, a file, nothing): following them would leave the
                // trees, so they are passed over.
                if (!pass_over()) return fail(errno ? errno : EPROTO);
                continue;
            }
            if (!w.name.empty()) return enter(w, e);
            if (kinds_.empty()) return refuse("a leave marker before any entry");
            SyncFileInfo left;
            left.path = path_;
            left.kind = kinds_.back();
            kinds_.pop_back();
            visitor_.leave(left);
            if (kinds_.empty()) {
                done_ = true;
                return end(0);
            }
            path_.resize(lengths_.back());
            lengths_.pop_back();
        }
    }

private:
    int enter(const SyncWireEntry& w, SyncFileInfo& e) {
        // The root's own record names the daemon's directory; the local root
        // stands for it.
        if (!kinds_.empty()) {
            if (!acceptable(w.name)) return refuse("the name \"" + w.name + "\"");
            if (static_cast<int>(kinds_.size()) > SYNC_MAX_DEPTH)
                return refuse("entries nested too deep");
            lengths_.push_back(path_.size());
            path_ = sync_path_join(path_, w.name);
            if (path_.size() >= 4096) return refuse("a path too long");
        }
        e.path = path_;
        e.size = w.size;
        e.mtime = w.mtime;
        e.wire = true;
        struct stat st {};
        // The root is taken as named, a link to a directory included.
        bool root = kinds_.empty();
        if ((root ? ::stat(path_.c_str(), &st) : ::lstat(path_.c_str(), &st)) == 0) {
            e.kind = sync_kind_of(st.st_mode);
            e.mode = st.st_mode;
        } else {
            e.kind = SyncKind::File;
            e.mode = 0;
        }
        if (e.kind == SyncKind::Dir) e.size = e.mtime = 0;
        visitor_.enter(e);
        kinds_.push_back(e.kind);
        return 0;
    }

    // Reads the rest of a subtree whose first record was just read, up to
    // and including its leave marker; false when the stream breaks first.
    bool pass_over() {
        if (warned_ != path_) {
            std::fprintf(stderr,
                         "Not followed: the sync daemon lists contents of %s, which is no "
                         "directory here\n",
                         path_.c_str());
            std::fflush(stderr);
            warned_ = path_;
        }
        int depth = 1;
        while (depth > 0) {
            SyncWireEntry w;
            if (!sync_read_entry(in_, w, SYNC_MAX_NAME)) return false;
            if (w.name.empty()) {
                --depth;
            } else if (++depth > SYNC_MAX_DEPTH) {
                errno = EPROTO;
                return false;
            }
        }
        return true;
    }

    int refuse(const std::string& what) {
        std::fprintf(stderr, "The sync daemon sent %s; nothing more is changed.\n", what.c_str());
        std::fflush(stderr);
        return fail(EPROTO);
    }
    int fail(int err) {
        done_ = true;
        err_ = err;
        return end(err);
    }
    static int end(int err) {
        errno = err;
        return -1;
    }

    SyncInStream& in_;
    std::string path_;
    SyncVisitor& visitor_;
    std::vector<SyncKind> kinds_;  // one per entry entered and not yet left
    std::vector<std::size_t> lengths_;
    bool done_ = false;
    std::string warned_;  // the last name whose listed contents were passed over
    int err_ = 0;
};

}  // namespace

void SyncStreamWriter::enter(const SyncFileInfo& entry) {
    sync_write_entry(out_, wire_of(entry));
}

void SyncStreamWriter::leave(const SyncFileInfo&) {
    sync_write_varint(out_, 0);
}

void SyncStreamWriter::skip(const SyncFileInfo& entry) {
    SyncWireEntry w;
    w.name = sync_path_basename(entry.path);
    sync_write_entry(out_, w);
    sync_write_varint(out_, 0);
}

std::unique_ptr<SyncSource> sync_remote_source_new(SyncInStream& in, std::string_view local_root,
                                                   SyncVisitor& visitor) {
    return std::make_unique<RemoteSource>(in, local_root, visitor);
}
