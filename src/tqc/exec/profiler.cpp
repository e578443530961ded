// The source-line profiler.
#include "tqc/exec/profiler.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/assert.h"
#include "tqc/exec/modmgr.h"
#include "tqc/exec/xcon.h"
#include "tqc/image/symbols.h"

namespace {

// Charges executed instructions or elapsed ticks to source lines and prints the totals as a bar
// chart. exec_prof_start picks the mode, and the two step hooks act on it: one mode counts before
// the instruction, the other notes the position before it and charges the waiting ticks after it.
// Both end in count_at, which turns a pc into a file and line through the module's SREF and names
// segments. The counts are used without a lock; the sampling thread touches only the tick counter
// and its own stop flag.
enum class Mode { Off, Every, Sampling, Idle };

struct Profile {
    Mode mode = Mode::Off;
    bool have = false;
    // File name -> counts by line (index 0 unused).
    std::map<std::string, std::vector<int>, std::less<>> files;
};

Profile& prof() {
    static Profile p;
    return p;
}

// The sampling thread only sleeps and adds ticks; the loop reads and resets
// the counter without a lock, so a tick may land on a neighbouring
// instruction.
std::atomic<int> ticks{0};

struct Sampler {
    std::thread thread;
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
};

Sampler& sampler() {
    static Sampler s;
    return s;
}

void sampler_run(int period_ms) {
    Sampler& s = sampler();
    std::unique_lock lock(s.mu);
    // wait_for gives false when the period ran out with stop still unset, which is one tick, and
    // true once stop is set, which ends the thread. Testing the flag in the predicate keeps a
    // spurious wakeup from counting as a tick.
    while (!s.cv.wait_for(lock, std::chrono::milliseconds(period_ms), [&] { return s.stop; })) {
        ticks.fetch_add(1, std::memory_order_relaxed);
    }
}

void sampler_stop() {
    Sampler& s = sampler();
    if (!s.thread.joinable()) return;
    {
        std::lock_guard lock(s.mu);
        // Set under the mutex so that the thread cannot test the flag, miss the change and then
        // sleep through the notification.
        s.stop = true;
    }
    s.cv.notify_all();
    s.thread.join();
}

void sampler_start(int period_ms) {
    // The old thread must be joined first: assigning to a std::thread that is still joinable ends
    // the process, and the old thread still reads the stop flag cleared below.
    sampler_stop();
    Sampler& s = sampler();
    s.stop = false;
    s.thread = std::thread(sampler_run, period_ms);
}

}  // namespace

// Counts from an earlier run are kept and added to; only exec_prof_clear drops them.
void exec_prof_start(int n) {
    sampler_stop();
    if (n == 0) {
        prof().mode = Mode::Every;
    } else if (n < 0) {
        prof().mode = Mode::Sampling;
        ticks.store(0, std::memory_order_relaxed);
        sampler_start(-n);
    } else {
        prof().mode = Mode::Idle;
    }
    exec_set_stepping(prof().mode == Mode::Every || prof().mode == Mode::Sampling);
}

void exec_prof_stop() {
    prof().mode = Mode::Off;
    sampler_stop();
    exec_set_stepping(false);
}

void exec_prof_clear() {
    prof().files.clear();
    prof().have = false;
}

bool exec_prof_have_profile() {
    return prof().have;
}

namespace {

// The instruction a step ran, taken before the handler moves the pc.
struct Where {
    OSET* oset = nullptr;
    int modid = -1;
    OSEG* iseg = nullptr;
    const INST* pc = nullptr;
};
Where last_step;

void count_at(const Where& w, int n) {
    if (n <= 0 || w.iseg == nullptr) return;
    OSEG* sref = omgr_get_segment(w.oset, w.modid, OSID_SREF);
    OSEG* names = omgr_get_segment(w.oset, w.modid, OSID_NAMES);
    if (sref == nullptr || names == nullptr) return;
    const SREF* ref = sref_find_byinstoff(sref, inst_index(w.iseg, w.pc));
    // A negative line has to be turned away before the cast below, which would make it a huge
    // index.
    if (ref == nullptr || ref->line < 0) return;
    const char* file = names_get(names, ref->file);
    auto& files = prof().files;
    auto it = files.find(file != nullptr ? file : "");
    if (it == files.end()) it = files.emplace(file != nullptr ? file : "", 100).first;
    auto line = static_cast<std::size_t>(ref->line);
    if (it->second.size() <= line) it->second.resize((line / 100 + 1) * 100);
    it->second[line] += n;
    prof().have = true;
}

}  // namespace

void exec_prof_count(XCON* xcon, int n) {
    count_at({xcon->oset, xcon->modid, xcon->iseg, xcon->pc}, n);
}

int exec_prof_line_count(const char* file, int line) {
    auto it = prof().files.find(file);
    if (it == prof().files.end() || line < 0 ||
        static_cast<std::size_t>(line) >= it->second.size()) {
        return 0;
    }
    return it->second[static_cast<std::size_t>(line)];
}

void exec_prof_dump(std::FILE* stream) {
    KIV_ASSERT(prof().have);
    long long total = 0;
    int max = 0;
    for (const auto& [file, counts] : prof().files) {
        for (std::size_t n = 1; n < counts.size(); ++n) {
            total += counts[n];
            max = std::max(max, counts[n]);
        }
    }
    for (const auto& [file, counts] : prof().files) {
        std::fprintf(stream, "Source file: %s\n", file.c_str());
        for (std::size_t n = 1; n < counts.size(); ++n) {
            int c = counts[n];
            if (c <= 0) continue;
            std::fprintf(stream, " %4d: ", static_cast<int>(n));
            // The busiest line gets 80 stars and the others their share, rounded down: with a
            // maximum of 200, a count of 50 gets 20 stars and a count of 1 gets none but still
            // prints its figures. The maximum is at least c, so it is not zero here.
            long long stars = static_cast<long long>(c) * 80 / max;
            std::string bar(static_cast<std::size_t>(stars), '*');
            std::fputs(bar.c_str(), stream);
            std::fprintf(stream, " (%d: %3.2f)\n", c,
                         static_cast<double>(c) * 100.0 / static_cast<double>(total) + 0.005);
        }
    }
    std::fflush(stream);
}

void exec_prof_before_step(XCON* xcon) {
    if (prof().mode == Mode::Every) {
        exec_prof_count(xcon);
    } else if (prof().mode == Mode::Sampling) {
        last_step = {xcon->oset, xcon->modid, xcon->iseg, xcon->pc};
    }
}

// Ticks that arrived since the last step (during this instruction, or
// between instructions) are charged to the instruction that just ran.
void exec_prof_after_step(XCON*) {
    if (prof().mode != Mode::Sampling) return;
    // Reading and clearing in one exchange loses no tick that arrives in between.
    int n = ticks.exchange(0, std::memory_order_relaxed);
    if (n > 0) count_at(last_step, n);
}
