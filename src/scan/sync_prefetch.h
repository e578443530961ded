// Copies made ahead. While a synchronisation walks a directory it has just
// created, worker threads copy that directory's regular files into unnamed
// private files (mode 0600) inside it. Nothing appears in the destination
// until the synchronisation itself reaches a file and links its prepared
// copy under the file's name, so what is copied, in which order, and what is
// printed stay as in a walk without helpers. A copy that is not ready, failed,
// or no longer matches the entry the walk saw is made the usual way instead.
//
// Only new directories are prepared: their names are all missing, so a
// prepared copy never stands in for the replacement of an older file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "scan/sync_types.h"

class SyncPrefetch {
public:
    SyncPrefetch() = default;
    // Stops the workers and drops every copy not linked.
    ~SyncPrefetch();
    SyncPrefetch(const SyncPrefetch&) = delete;
    SyncPrefetch& operator=(const SyncPrefetch&) = delete;

    // Queues a copy of each regular file of source_dir into the directory
    // target_dir that the synchronisation has just made. root: target_dir is
    // the destination root, taken as named; any other is opened without
    // following a link.
    void directory(const std::string& source_dir, const std::string& target_dir, bool root);
    // Links the prepared copy of entry e as target: true when done. False
    // when there is none to use; the caller then copies e itself.
    bool publish(const SyncFileInfo& e, const std::string& target);
    // Forgets the copies meant for target_dir (the walk has left it).
    void leave(const std::string& target_dir);
    // Drops every prepared copy and makes no more, giving their room back
    // (after a full disk). True when something was dropped.
    bool release();

private:
    struct Dir;
    struct Job;
    void start();
    void work();
    bool prepare(Job& job);
    void drop_locked(Job& job);

    std::mutex mutex_;
    std::condition_variable wake_;  // workers: a job is queued, room was freed, or stop
    std::condition_variable done_;  // the walk: a job has finished
    std::deque<std::shared_ptr<Job>> queue_;
    std::unordered_map<std::string, std::shared_ptr<Job>> jobs_;  // by source path
    std::vector<std::thread> workers_;
    unsigned held_ = 0;  // jobs running or ready and not yet linked or dropped
    bool started_ = false;
    bool stop_ = false;
    // No more copies ahead: the disk ran short, or unnamed files can't be made.
    std::atomic<bool> off_{false};
    std::atomic<bool> short_of_room_{false};  // a copy ran out of room
    std::atomic<bool> no_unnamed_{false};
};
