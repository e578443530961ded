#include "scan/sync_prefetch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "scan/sync_fileops.h"

namespace {

// At most this many copies are running or waiting to be linked; each holds
// a descriptor and its room on the disk.
constexpr unsigned kWindow = 64;
// Larger files are copied by the walk itself: a copy ahead would hold their
// room for long.
constexpr std::int64_t kLargest = 1 << 20;
// Below this much free room no copies are made ahead, so that they never
// take the room a copy in order would need.
constexpr unsigned long long kRoomNeeded = 256ull << 20;
constexpr unsigned kMostWorkers = 4;
constexpr std::size_t kBlock = 65536;

bool out_of_room(int err) {
    return err == ENOSPC || err == EDQUOT || err == EFBIG;
}

}  // namespace

// A directory being prepared: the source directory and the new destination
// directory, both open, so that every copy reads and lands where the walk
// decided and never through a link that appeared since.
struct SyncPrefetch::Dir {
    std::string target;
    int source_fd = -1;
    int target_fd = -1;
    ~Dir() {
        if (source_fd >= 0) ::close(source_fd);
        if (target_fd >= 0) ::close(target_fd);
    }
};

struct SyncPrefetch::Job {
    enum class State { Queued, Running, Ready, Failed, Gone };
    std::shared_ptr<Dir> dir;
    std::string name;
    State state = State::Queued;
    bool abandoned = false;  // dropped while running: its worker closes it
    int fd = -1;             // the unnamed copy, when ready
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    int err = 0;
};

SyncPrefetch::~SyncPrefetch() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        for (auto& [path, job] : jobs_) drop_locked(*job);
        jobs_.clear();
        queue_.clear();
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
}

void SyncPrefetch::start() {
    started_ = true;
    unsigned cores = std::thread::hardware_concurrency();
    unsigned n = cores > 1 ? std::min(kMostWorkers, cores - 1) : 0;
    // The interrupts go to the walk, whose waits they must cut short.
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    try {
        for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
        // Fewer helpers, or none: the walk copies the rest itself.
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void SyncPrefetch::directory(const std::string& source_dir, const std::string& target_dir,
                             bool root) {
    if (off_ || sync_interrupted()) return;
    if (!started_) start();
    if (workers_.empty()) return;
    auto dir = std::make_shared<Dir>();
    dir->target = target_dir;
    int nofollow = root ? 0 : O_NOFOLLOW;
    dir->target_fd = ::open(target_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow);
    if (dir->target_fd < 0) return;
    struct statvfs room {};
    if (::fstatvfs(dir->target_fd, &room) != 0 ||
        static_cast<unsigned long long>(room.f_bavail) * room.f_frsize < kRoomNeeded)
        return;
    dir->source_fd = ::open(source_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow);
    if (dir->source_fd < 0) return;
    int list_fd = ::fcntl(dir->source_fd, F_DUPFD_CLOEXEC, 0);
    DIR* d = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
    if (!d) {
        if (list_fd >= 0) ::close(list_fd);
        return;
    }
    std::vector<std::shared_ptr<Job>> found;
    while (dirent* de = ::readdir(d)) {
        if (de->d_type != DT_REG) continue;
        auto job = std::make_shared<Job>();
        job->dir = dir;
        job->name = de->d_name;
        found.push_back(std::move(job));
    }
    ::closedir(d);
    if (found.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& job : found) {
            auto [it, fresh] = jobs_.try_emplace(sync_path_join(source_dir, job->name), job);
            if (!fresh) {
                drop_locked(*it->second);
                it->second = job;
            }
        }
        // The walk goes on inside the directory it entered last: its files first.
        queue_.insert(queue_.begin(), found.begin(), found.end());
    }
    wake_.notify_all();
}

bool SyncPrefetch::publish(const SyncFileInfo& e, const std::string& target) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = jobs_.find(e.path);
    if (it == jobs_.end()) {
        lock.unlock();
        if (short_of_room_) release();
        return false;
    }
    std::shared_ptr<Job> job = it->second;
    jobs_.erase(it);
    // One not begun is copied by the walk now rather than waited for.
    done_.wait(lock, [&] { return job->state != Job::State::Running; });
    bool ready = job->state == Job::State::Ready;
    if (ready) {
        --held_;
        wake_.notify_one();
    }
    job->state = Job::State::Gone;
    int fd = std::exchange(job->fd, -1);
    lock.unlock();
    if (!ready) {
        if (short_of_room_) release();
        return false;
    }
    // The copy stands in only for the file the walk saw, at the place it decided.
    bool same =
        e.wire ? static_cast<std::uint32_t>(job->size) == static_cast<std::uint32_t>(e.size) &&
                     static_cast<std::uint32_t>(job->mtime) == static_cast<std::uint32_t>(e.mtime)
               : job->size == e.size && job->mtime == e.mtime;
    bool linked = false;
    if (same && sync_path_join(job->dir->target, job->name) == target) {
        static bool empty_path = true;  // needs a capability; else through /proc
        if (empty_path) {
            linked = ::linkat(fd, "", job->dir->target_fd, job->name.c_str(), AT_EMPTY_PATH) == 0;
            if (!linked && errno == ENOENT) empty_path = false;
        }
        if (!linked && !empty_path) {
            std::string proc = "/proc/self/fd/" + std::to_string(fd);
            linked = ::linkat(AT_FDCWD, proc.c_str(), job->dir->target_fd, job->name.c_str(),
                              AT_SYMLINK_FOLLOW) == 0;
            if (!linked && errno == ENOENT) off_ = true;
        }
        if (!linked && out_of_room(errno)) short_of_room_ = true;
    }
    ::close(fd);
    if (!linked && short_of_room_) release();
    return linked;
}

void SyncPrefetch::leave(const std::string& target_dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        if (it->second->dir->target == target_dir) {
            drop_locked(*it->second);
            it = jobs_.erase(it);
        } else {
            ++it;
        }
    }
}

bool SyncPrefetch::release() {
    std::unique_lock<std::mutex> lock(mutex_);
    off_ = true;
    bool dropped = held_ > 0 || !jobs_.empty();
    for (auto& [path, job] : jobs_) drop_locked(*job);
    jobs_.clear();
    queue_.clear();
    // The room comes back once the running copies are closed too.
    done_.wait(lock, [&] { return held_ == 0; });
    return dropped;
}

void SyncPrefetch::drop_locked(Job& job) {
    switch (job.state) {
        case Job::State::Running:
            job.abandoned = true;
            return;
        case Job::State::Ready:
            ::close(std::exchange(job.fd, -1));
            --held_;
            wake_.notify_one();
            break;
        default:
            break;
    }
    job.state = Job::State::Gone;
}

void SyncPrefetch::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || (!queue_.empty() && held_ < kWindow); });
        if (stop_) return;
        std::shared_ptr<Job> job = std::move(queue_.front());
        queue_.pop_front();
        if (job->state != Job::State::Queued) continue;
        if (off_ || sync_interrupted()) {
            job->state = Job::State::Failed;
            continue;
        }
        job->state = Job::State::Running;
        ++held_;
        lock.unlock();
        bool ok = prepare(*job);
        lock.lock();
        if (ok && !job->abandoned && !stop_) {
            job->state = Job::State::Ready;
        } else {
            if (job->fd >= 0) ::close(std::exchange(job->fd, -1));
            job->state = job->abandoned ? Job::State::Gone : Job::State::Failed;
            --held_;
            if (out_of_room(job->err)) short_of_room_ = true;
            if (short_of_room_ || no_unnamed_) off_ = true;
        }
        done_.notify_all();
    }
}

// Copies the job's file into an unnamed private file of its directory:
// data, permission bits and times, as a copy in order would.
bool SyncPrefetch::prepare(Job& job) {
    const Dir& dir = *job.dir;
    // Not blocking: a name that has become a fifo since the listing must not hold a worker.
    int in =
        ::openat(dir.source_fd, job.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (in < 0) return false;
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kLargest) {
        ::close(in);
        return false;
    }
    int out = ::openat(dir.target_fd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
    if (out < 0) {
        job.err = errno;
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) no_unnamed_ = true;
        ::close(in);
        return false;
    }
    static thread_local std::vector<char> block(kBlock);
    bool ok = true;
    for (;;) {
        if (sync_interrupted()) {
            ok = false;
            break;
        }
        ssize_t n = ::read(in, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (!sync_write_all(out, block.data(), static_cast<std::size_t>(n))) {
            job.err = errno;
            ok = false;
            break;
        }
    }
    timespec times[2] = {st.st_atim, st.st_mtim};
    if (ok && (::fchmod(out, st.st_mode & 07777) != 0 || ::futimens(out, times) != 0)) {
        job.err = errno;
        ok = false;
    }
    ::close(in);
    if (!ok) {
        ::close(out);
        return false;
    }
    job.fd = out;
    job.size = st.st_size;
    job.mtime = st.st_mtime;
    return true;
}
