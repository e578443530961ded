// The console reporter of the benchmarks that run beside a peer: it adds a
// "ratio" counter to every run, the run's time over that of its peer, the
// first run of the same family.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

// Where a family's name ends: at the first argument (every run of a
// benchmark is compared with its first) or at the last one (runs that differ
// in their last argument alone are compared).
enum class RatioFamily { FirstArgument, LastArgument };
// Which time is compared: the CPU time of work done in the process, or the
// wall time of work done by child processes.
enum class RatioTime { Cpu, Real };

class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter(RatioFamily family, RatioTime time) : family_(family), time_(time) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> out = runs;
        for (Run& run : out) {
            std::string name = run.benchmark_name();
            std::size_t cut =
                family_ == RatioFamily::FirstArgument ? name.find('/') : name.rfind('/');
            double t =
                time_ == RatioTime::Cpu ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
            auto [peer, first] = peers_.emplace(name.substr(0, cut), t);
            run.counters["ratio"] = t / peer->second;
        }
        ConsoleReporter::ReportRuns(out);
    }

private:
    RatioFamily family_;
    RatioTime time_;
    std::map<std::string, double> peers_;
};

}  // namespace bench
