/*
 * Walks a source tree entry by entry and brings a destination into line with it. sync_pump draws
 * entries from a source and gives them to a sink until the source ends, something fails or the run
 * is interrupted. The local scanner also reports to a visitor as it enters and leaves entries; the
 * tracker uses this to find destination names without a counterpart and passes them to a remover.
 * The comparator decides what to copy and sets directory modes late. Both rely on depth-first
 * order, with a directory ahead of its contents. Visitors, sources and removers are held by
 * reference and must outlive the objects built on them.
 */
#include "scan/sync_pipeline.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "platform/assert.h"
#include "scan/sync_fileops.h"
#include "scan/sync_prefetch.h"

namespace {

// One bit for each SyncOption value, shared by the whole process: the option with value 3 is
// tested as (g_options >> 3) & 1.
unsigned g_options = 0;

// Sets every field, since sync_pump uses one entry object for the whole walk. The mode keeps its
// file type bits, so users mask it with 07777. Size and time of a directory are zeroed, as they
// change with its contents and say nothing about a difference.
void fill(SyncFileInfo& e, std::string path, const struct stat& st) {
    e.path = std::move(path);
    e.kind = sync_kind_of(st.st_mode);
    e.mode = st.st_mode;
    e.wire = false;
    bool has_data = e.kind == SyncKind::File || e.kind == SyncKind::Link;
    e.size = has_data ? st.st_size : 0;
    e.mtime = has_data ? st.st_mtime : 0;
}

// ---- local scanner -------------------------------------------------------------

class Scanner final : public SyncSource {
public:
    Scanner(std::string_view root, SyncVisitor& visitor)
        : root_(sync_path_trim(root)), visitor_(visitor) {}
    // Closes what is left open when a walk stops before its end.
    ~Scanner() override {
        for (Open& o : stack_) ::closedir(o.dir);
    }

    // Returns 0 with an entry, or -1 with errno 0 at the end of the walk and another errno on
    // failure. A directory's leave comes in a later call than its enter, when its last name has
    // been read; under sync_pump the sink has by then processed everything in it.
    int next(SyncFileInfo& e) override {
        if (!started_) return first(e);
        while (!stack_.empty()) {
            Open& top = stack_.back();
            // readdir returns null both at the end and on an error, and only a changed errno tells
            // them apart. An error returns without leave, so a directory read in part is not taken
            // for a complete one.
            errno = 0;
            dirent* de = ::readdir(top.dir);
            if (!de) {
                if (errno != 0) return -1;
                ::closedir(top.dir);
                // The path is moved out before pop_back destroys the level it belongs to.
                SyncFileInfo left;
                left.path = std::move(top.path);
                left.kind = SyncKind::Dir;
                stack_.pop_back();
                visitor_.leave(left);
                continue;
            }
            const char* name = de->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            std::string path = sync_path_join(top.path, name);
            struct stat st {};
            // Looks the name up in the open directory itself, so a parent renamed meanwhile does
            // not lead elsewhere. An entry that can't be examined or has an unsupported type does
            // not reach the sink, but the visitor hears of it; otherwise the tracker would count
            // its namesake in the destination as surplus.
            if (::fstatat(::dirfd(top.dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                sync_kind_of(st.st_mode) == SyncKind::Other) {
                SyncFileInfo skipped;
                skipped.path = std::move(path);
                skipped.kind = SyncKind::Other;
                visitor_.skip(skipped);
                continue;
            }
            // Copied now because hand_out may push onto stack_, which can invalidate top. The
            // descriptor still belongs to top.dir.
            int parent = ::dirfd(top.dir);
            fill(e, std::move(path), st);
            return hand_out(e, parent, name);
        }
        errno = 0;
        return -1;
    }

private:
    struct Open {
        std::string path;
        DIR* dir;
    };

    int first(SyncFileInfo& e) {
        started_ = true;
        struct stat st {};
        // Follows a link, so the root may be named through one.
        if (::stat(root_.c_str(), &st) != 0) return -1;
        if (sync_kind_of(st.st_mode) == SyncKind::Other) {
            // stat succeeded, so errno has to be set here; a zero would read as a normal end of
            // the walk.
            errno = EINVAL;
            return -1;
        }
        fill(e, root_, st);
        return hand_out(e, AT_FDCWD, root_.c_str());
    }

    // Anything but a directory is entered and left at once. A directory is opened before it is
    // handed out, and if that fails the walk ends without its leave, so the tracker removes
    // nothing on the strength of a listing that was never read.
    int hand_out(SyncFileInfo& e, int parent, const char* name) {
        visitor_.enter(e);
        if (e.kind != SyncKind::Dir) {
            visitor_.leave(e);
            return 0;
        }
        // The root may be a link to a directory; below it links are never followed.
        int nofollow = parent == AT_FDCWD ? 0 : O_NOFOLLOW;
        int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow);
        DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (!dir) {
            // Saved because close and fprintf may change errno, and sync_pump reads it after the
            // return.
            int err = errno;
            if (fd >= 0) ::close(fd);
            std::fprintf(stderr, "Cannot read directory %s: %s\n", e.path.c_str(),
                         std::strerror(err));
            errno = err;
            return -1;
        }
        // The stream now owns fd; closedir releases both.
        stack_.push_back({e.path, dir});
        return 0;
    }

    std::string root_;
    SyncVisitor& visitor_;
    std::vector<Open> stack_;
    bool started_ = false;
};

// ---- counter -------------------------------------------------------------------

class Counter final : public SyncSource {
public:
    // The format must contain exactly one conversion, and it must suit an int.
    Counter(std::string format, SyncSource& source) : format_(std::move(format)), source_(source) {}
    // The total appears when the counter is destroyed, so its lifetime decides where the line
    // stands in the output. It is printed after a failed walk too.
    ~Counter() override {
        std::printf(format_.c_str(), count_);
        std::fflush(stdout);
    }
    int next(SyncFileInfo& e) override {
        int rc = source_.next(e);
        if (rc == 0) ++count_;
        return rc;
    }

private:
    std::string format_;
    SyncSource& source_;
    int count_ = 0;
};

// ---- comparator ----------------------------------------------------------------

bool inside(const std::string& path, const std::string& dir) {
    // The character after the prefix decides: "/a/b" is inside "/a", but "/ab" is not. The root
    // already ends in its slash, hence the separate case. A directory does not count as inside
    // itself.
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           (path[dir.size()] == '/' || dir == "/");
}

std::string link_text(const std::string& path) {
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    // The marker starts with a NUL byte, which no link text can contain, so it differs from the
    // text of any readable link. The explicit length is needed because a plain C string would end
    // at that byte.
    return n < 0 ? std::string("\0unreadable", 11) : std::string(buf, static_cast<std::size_t>(n));
}

// Compares each entry with its place in the destination and, when copy is set, replaces what
// differs. Without copy it changes nothing, and process returns 0 whether or not there is a
// difference.
class Comparator final : public SyncSink {
public:
    Comparator(std::string_view source_root, std::string_view dest_root, SyncCompare mode,
               bool copy)
        : src_(sync_path_trim(source_root)),
          dst_(sync_path_trim(dest_root)),
          mode_(mode),
          copy_(copy) {}
    // Sets the modes still waiting when the owner did not call finish. A second run does nothing,
    // as dirs_ is empty then.
    ~Comparator() override { finish(); }

    int process(const SyncFileInfo& e) override {
        std::string target = target_of(e.path);
        // Must come first: an entry outside the directory on top of dirs_ shows that this
        // directory is complete and can get its final mode.
        settle(&target);
        if (e.kind == SyncKind::Other) return 0;
        struct stat ts {};
        // The destination root is taken as named, a link to a directory
        // included; below it links are never followed.
        bool exists =
            (target == dst_ ? ::stat(target.c_str(), &ts) : ::lstat(target.c_str(), &ts)) == 0;
        if (exists && !differ(e, target, ts)) {
            // differ treats two directories as equal whatever their modes, so the mode is compared
            // here and corrected without making the directory anew.
            if (e.kind == SyncKind::Dir && copy_ && mode_differs(e, ts)) {
                if (!stays_inside(target)) return 0;
                return adjust_dir(e, target, ts);
            }
            return 0;
        }
        if (!copy_ || !stays_inside(target)) return 0;
        // Whatever was checked may be what gets replaced now.
        if (exists) checked_.clear();
        return act(e, target, exists);
    }

    int finish() override {
        // Goes on after a failure so that the remaining directories get their modes; joining 0 and
        // -1 with |= keeps any -1.
        int rc = 0;
        while (!dirs_.empty()) rc |= settle_one();
        return rc;
    }

private:
    struct Pending {
        std::string path;
        mode_t mode;
    };

    // With source "/a" and destination "/b", the path "/a/x/y" leaves "/x/y" and becomes "/b/x/y".
    // For the source "/" nothing is cut off, and sync_path_join takes care of the slash.
    std::string target_of(const std::string& path) const {
        std::string_view rel(path);
        rel.remove_prefix(src_ == "/" ? 0 : std::min(src_.size(), rel.size()));
        if (rel.empty()) return dst_;
        return sync_path_join(dst_, rel);
    }

    // Runs from cheap to costly: kind, then link text or size and time, and file contents last.
    // Different attributes settle the matter without reading a file.
    bool differ(const SyncFileInfo& e, const std::string& target, const struct stat& ts) const {
        if (sync_kind_of(ts.st_mode) != e.kind) return true;
        switch (e.kind) {
            case SyncKind::Dir:
                return false;
            case SyncKind::Link:
                return link_text(e.path) != link_text(target);
            default:
                break;
        }
        // Entries marked wire are compared by the low 32 bits only, so sizes of 4294967306 and 10
        // count as equal there. Local entries are compared in full.
        bool attrs_equal =
            e.wire
                ? static_cast<std::uint32_t>(ts.st_size) == static_cast<std::uint32_t>(e.size) &&
                      static_cast<std::uint32_t>(ts.st_mtime) == static_cast<std::uint32_t>(e.mtime)
                : ts.st_size == e.size && ts.st_mtime == e.mtime;
        if (!attrs_equal) return true;
        // Equal attributes with size 0 mean two empty files, so there is nothing to read.
        return mode_ == SyncCompare::Content && e.size > 0 && sync_files_differ(e.path, target);
    }

    int act(const SyncFileInfo& e, const std::string& target, bool exists) {
        if (sync_option_get(SYNC_VERBOSE)) {
            std::printf("Copy %s to %s\n", e.path.c_str(), target.c_str());
            std::fflush(stdout);
        }
        switch (e.kind) {
            case SyncKind::Dir:
                return make_dir(e, target, exists);
            case SyncKind::Link:
                return sync_copy_link(e.path, target);
            default:
                return copy_verified(e, target);
        }
    }

    // A copy made ahead is used when publish reports success; otherwise the file is copied now.
    // With SYNC_VERIFY the result is read back and copied once more if it differs, and a second
    // difference is an error.
    int copy_verified(const SyncFileInfo& e, const std::string& target) {
        const std::string& source = e.path;
        if (!prefetch_.publish(e, target) && sync_copy_file(source, target) != 0) return -1;
        // sync_files_differ also returns true when a file can't be read, so an unreadable copy is
        // not accepted as correct.
        if (!sync_option_get(SYNC_VERIFY) || !sync_files_differ(source, target)) return 0;
        if (sync_option_get(SYNC_VERBOSE)) std::printf("Retring copy...\n");
        if (sync_copy_file(source, target) != 0) return -1;
        if (!sync_files_differ(source, target)) return 0;
        std::printf("The copy of %s to %s could not be made correct.\n", source.c_str(),
                    target.c_str());
        std::fflush(stdout);
        // The comparison need not have set errno, so the cause is named for sync_pump.
        errno = EIO;
        return -1;
    }

    // A new directory stays private (0700) until its contents are in place;
    // its files are copied ahead meanwhile.
    int make_dir(const SyncFileInfo& e, const std::string& target, bool exists) {
        // What exists here is of another kind, since differ finds two directories equal. It has to
        // go before mkdir can succeed.
        if (exists && sync_remove(target) != 0) return -1;
        std::string parent = sync_path_dirname(target);
        // Tries the plain mkdir first and makes missing parents only after ENOENT. On failure
        // errno is that of the last step, which the code below examines.
        auto made = [&] {
            return ::mkdir(target.c_str(), 0700) == 0 ||
                   (errno == ENOENT && sync_ensure_dir(parent, 0755) == 0 &&
                    ::mkdir(target.c_str(), 0700) == 0);
        };
        bool ok = made();
        // Copies made ahead must not take the room this one needs.
        if (!ok && (errno == ENOSPC || errno == EDQUOT) && prefetch_.release()) ok = made();
        if (!ok) {
            std::fprintf(stderr, "Cannot create directory %s: %s\n", target.c_str(),
                         std::strerror(errno));
            return -1;
        }
        // Recorded only after the directory has been made. A mode of 0 stands for an unknown one
        // and gives 0755; otherwise the type bits are dropped, as in 040750 & 07777 = 0750.
        dirs_.push_back({target, static_cast<mode_t>(e.mode ? e.mode & 07777 : 0755)});
        prefetch_.directory(e.path, target, target == dst_);
        return 0;
    }

    // An existing directory keeps being writable for us until it is done,
    // then gets the source's bits.
    static bool mode_differs(const SyncFileInfo& e, const struct stat& ts) {
        // Without a known source mode there is nothing to adjust.
        return e.mode != 0 && (ts.st_mode & 07777) != (e.mode & 07777);
    }

    // Whether every directory above target, below the destination root, is
    // a real one; a link there would take the change outside the
    // destination, so the entry is left alone. The last parent found sound
    // is remembered, as entries come in directory order.
    bool stays_inside(const std::string& target) {
        if (target == dst_) return true;
        std::string parent = sync_path_dirname(target);
        if (parent == checked_) return true;
        // The check covers every name but the last, so its result holds for all entries with the
        // same parent. process clears checked_ before it replaces something, because the replaced
        // entry may be part of that path.
        if (sync_path_below(dst_, target)) {
            checked_ = std::move(parent);
            return true;
        }
        std::fprintf(stderr, "Not changed: %s lies below a link or a file in the destination\n",
                     target.c_str());
        std::fflush(stderr);
        return false;
    }

    // Gives the owner full access for the time of the work, so that a target with mode 0555 is
    // 0755 until its entries are done. The source's mode follows from dirs_ in settle_one.
    int adjust_dir(const SyncFileInfo& e, const std::string& target, const struct stat& ts) {
        if ((ts.st_mode & 0700) != 0700 && sync_chmod_dir(target, (ts.st_mode & 07777) | 0700) != 0)
            return -1;
        dirs_.push_back({target, static_cast<mode_t>(e.mode & 07777)});
        return 0;
    }

    // The root as named, every other directory never through a link.
    int chmod_dir(const std::string& path, mode_t mode) const {
        return path == dst_ ? ::chmod(path.c_str(), mode) : sync_chmod_dir(path, mode);
    }

    // Gives every finished directory (one that target lies outside of) its mode.
    void settle(const std::string* target) {
        while (!dirs_.empty() && !inside(*target, dirs_.back().path)) settle_one();
    }
    // Takes the entry off before working on it, so a failure is reported once and the callers'
    // loops still end. Inner directories lie above outer ones and therefore get their modes first;
    // a parent closed earlier could bar the way to them.
    int settle_one() {
        Pending p = std::move(dirs_.back());
        dirs_.pop_back();
        prefetch_.leave(p.path);
        if (chmod_dir(p.path, p.mode) == 0) return 0;
        std::fprintf(stderr, "Cannot set the mode of %s: %s\n", p.path.c_str(),
                     std::strerror(errno));
        return -1;
    }

    std::string src_, dst_;
    SyncCompare mode_;
    bool copy_;
    // A chain in which each directory lies inside the one before it: settle removes the finished
    // ones before another can be pushed.
    std::vector<Pending> dirs_;
    // The last parent that passed sync_path_below, or empty when the next entry must be checked
    // again.
    std::string checked_;
    SyncPrefetch prefetch_;
};

class NullSink final : public SyncSink {
public:
    // Accepts every entry, so that a pump with this sink only walks the source.
    int process(const SyncFileInfo&) override { return 0; }
};

// ---- destination tracker -------------------------------------------------------

// Each level holds the open destination directory that matches the source
// directory being walked and the names it still has to account for. A level
// is opened from its parent's descriptor without following links, so a
// link (or a file) in the destination where the source has a directory
// lists nothing and loses nothing.
class Tracker final : public SyncVisitor {
public:
    Tracker(std::string_view dest_root, SyncRemover& remover)
        : path_(sync_path_trim(dest_root)), remover_(remover) {}
    ~Tracker() override {
        for (Level& l : levels_)
            if (l.fd >= 0) ::close(l.fd);
    }

    // The scanner calls this before the sink sees the entry. The name is struck from the parent's
    // level first, whatever its kind, since a name present in the source is never surplus.
    void enter(const SyncFileInfo& e) override {
        if (!levels_.empty()) strike(e);
        if (e.kind != SyncKind::Dir) return;
        Level level;
        if (levels_.empty()) {
            // The root is taken as named, a link included.
            level.fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        } else {
            std::string name = sync_path_basename(e.path);
            lengths_.push_back(path_.size());
            path_ = sync_path_join(path_, name);
            int parent = levels_.back().fd;
            // A missing parent is passed down as -1, so a whole subtree without a counterpart
            // opens nothing and lists nothing.
            level.fd = parent < 0 ? -1
                                  : ::openat(parent, name.c_str(),
                                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        // Read before the sink works on this directory, so names it creates later are not in the
        // list and can't be mistaken for surplus.
        if (level.fd >= 0) level.names = list(level.fd);
        levels_.push_back(std::move(level));
    }

    // The names still left were not met in the source. Each enter of a directory must be matched
    // by one leave, in reverse order.
    void leave(const SyncFileInfo& e) override {
        if (e.kind != SyncKind::Dir) return;
        KIV_ASSERT(!levels_.empty());
        Level level = std::move(levels_.back());
        levels_.pop_back();
        // The set has no defined order; sorting makes the order of removals repeatable.
        std::vector<std::string> rest(level.names.begin(), level.names.end());
        std::sort(rest.begin(), rest.end());
        for (const std::string& name : rest) {
            // After an interruption the remaining names are left in place.
            if (sync_interrupted()) break;
            // path_ still names the directory being left, which is why it is cut back only after
            // this loop.
            remover_.remove(level.fd, name, sync_path_join(path_, name));
        }
        if (level.fd >= 0) ::close(level.fd);
        // The root adds no length, so lengths_ is one shorter than levels_ and path_ ends up as
        // the root again.
        if (!lengths_.empty()) {
            path_.resize(lengths_.back());
            lengths_.pop_back();
        }
    }

    // The entry is not copied, but its name exists in the source, so the destination's entry of
    // that name is kept.
    void skip(const SyncFileInfo& e) override {
        if (!levels_.empty()) strike(e);
    }

private:
    struct Level {
        // Minus one when the destination has no real directory at this place; names is empty then.
        int fd = -1;
        std::unordered_set<std::string> names;
    };

    void strike(const SyncFileInfo& e) { levels_.back().names.erase(sync_path_basename(e.path)); }

    // The names of the open directory fd; the descriptor stays open.
    static std::unordered_set<std::string> list(int fd) {
        std::unordered_set<std::string> names;
        // closedir closes the descriptor it was given, so the stream gets a duplicate; the
        // original is still needed to open subdirectories and to remove names.
        int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
        // An empty list on failure means that nothing is removed from this directory.
        if (!d) {
            if (dup >= 0) ::close(dup);
            return names;
        }
        while (dirent* de = ::readdir(d)) {
            if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0)
                names.emplace(de->d_name);
        }
        ::closedir(d);
        return names;
    }

    std::string path_;
    SyncRemover& remover_;
    // The length of path_ before each nested directory was appended, used to cut it back on leave.
    std::vector<std::size_t> lengths_;
    std::vector<Level> levels_;
};

class NullVisitor final : public SyncVisitor {
public:
    void enter(const SyncFileInfo&) override {}
    void leave(const SyncFileInfo&) override {}
};

class Deleter final : public SyncRemover {
public:
    // Works relative to the open directory; path serves only for the messages. A failed removal is
    // reported by sync_remove_at and the walk goes on.
    void remove(int dirfd, const std::string& name, const std::string& path) override {
        if (dirfd < 0) return;
        if (sync_option_get(SYNC_VERBOSE)) {
            std::printf("Delete %s\n", path.c_str());
            std::fflush(stdout);
        }
        sync_remove_at(dirfd, name, path);
    }
};

// The real path of p, or of its nearest existing parent with the rest
// appended, so that a destination yet to be made can be placed.
std::string resolve(const std::string& p) {
    std::string rest;
    std::string cur = p;
    // Moves up one name at a time until realpath succeeds. If only "/data" exists, "/data/new/sub"
    // collects "sub", then "new/sub", and the result is the real path of "/data" with "new/sub"
    // appended.
    for (;;) {
        if (char* real = ::realpath(cur.c_str(), nullptr)) {
            std::string out(real);
            std::free(real);
            return rest.empty() ? out : sync_path_join(out, rest);
        }
        std::string parent = sync_path_dirname(cur);
        std::string base = sync_path_basename(cur);
        if (base == "..") return p;  // can't be placed without its parent: compare as given
        if (base != ".") rest = rest.empty() ? base : sync_path_join(base, rest);
        // The parent of "/" is "/" and that of "." is ".", so without this test a path that can't
        // be resolved would loop for ever.
        if (parent == cur) return p;
        cur = parent;
    }
}

}  // namespace

bool sync_option_get(SyncOption option) {
    return (g_options >> option) & 1u;
}
void sync_option_set(SyncOption option) {
    g_options |= 1u << option;
}
void sync_option_clear(SyncOption option) {
    g_options &= ~(1u << option);
}

// Returns 0 when the source ended normally and the sink finished without error, otherwise -1 with
// errno set. The entry object is used again on each turn, so a sink must copy what it wants to
// keep.
int sync_pump(SyncSource& source, SyncSink& sink) {
    SyncFileInfo e;
    int rc = 0;
    int err = 0;
    for (;;) {
        if (sync_interrupted()) {
            rc = -1, err = EINTR;
            break;
        }
        // The source returns non-zero at its end as well as on failure, and an errno left over
        // from the sink would turn a normal end into an error.
        errno = 0;
        if (source.next(e) != 0) {
            if (errno != 0) rc = -1, err = errno;
            break;
        }
        if (sink.process(e) != 0) {
            rc = -1, err = errno ? errno : EIO;
            break;
        }
    }
    // Called after a failure or an interruption too, so that directories still private get their
    // final modes. Its own error counts only when there was none before.
    if (sink.finish() != 0 && rc == 0) rc = -1, err = errno ? errno : EIO;
    // Set last, because finish may have changed errno since the cause was saved.
    errno = err;
    return rc;
}

std::unique_ptr<SyncSource> sync_scanner_new(std::string_view root, SyncVisitor& visitor) {
    return std::make_unique<Scanner>(root, visitor);
}

std::unique_ptr<SyncSource> sync_counter_new(std::string format, SyncSource& source) {
    return std::make_unique<Counter>(std::move(format), source);
}

// Both roots are copied into the object, so the views need not outlive the call.
std::unique_ptr<SyncSink> sync_comparator_new(std::string_view source_root,
                                              std::string_view dest_root, SyncCompare mode,
                                              bool copy) {
    return std::make_unique<Comparator>(source_root, dest_root, mode, copy);
}

std::unique_ptr<SyncSink> sync_null_sink_new() {
    return std::make_unique<NullSink>();
}

std::unique_ptr<SyncVisitor> sync_dest_tracker_new(std::string_view dest_root,
                                                   SyncRemover& remover) {
    return std::make_unique<Tracker>(dest_root, remover);
}

std::unique_ptr<SyncVisitor> sync_null_visitor_new() {
    return std::make_unique<NullVisitor>();
}

std::unique_ptr<SyncRemover> sync_deleter_new() {
    return std::make_unique<Deleter>();
}

// Refuses equal or nested trees, where a copy could end up in the tree being walked or a removal
// could reach the source. Both paths are resolved first, so a root named through a link is
// recognised, as is a destination that does not exist yet.
bool sync_roots_overlap(std::string_view source_root, std::string_view dest_root) {
    std::string s = resolve(sync_path_trim(source_root));
    std::string d = resolve(sync_path_trim(dest_root));
    if (s == d || inside(d, s) || inside(s, d)) {
        // The views need not end in a NUL byte, hence the temporary strings for printf.
        std::fprintf(stderr, "\"%s\" and \"%s\" overlap: one must not lie inside the other\n",
                     std::string(source_root).c_str(), std::string(dest_root).c_str());
        std::fflush(stderr);
        return true;
    }
    return false;
}
