// Taqen values at 100,000 and 1,000,000 elements: array push, sort, table
// insert and lookup, serialising and reading back. Each benchmark times both
// sizes and prints "ratio", the large case's time over the small one's: about
// 10 when the cost grows linearly with the size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <unordered_map>

#include "tqc/value/dary.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"
#include "tqc/value/tabl.h"
#include "util/mtx.h"

namespace {

using Clock = std::chrono::steady_clock;

// The tenfold step between the sizes is what makes 10 the linear mark for "ratio". The counter
// names in Scaled spell these sizes out as fixed text, so a changed size needs its counter renamed
// too.
constexpr int kSmall = 100000;
constexpr int kLarge = 1000000;

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs work(n) for both sizes each iteration; work returns the seconds of the
// part it measures.
template <class Work>
void Scaled(benchmark::State& state, Work work) {
    // These are sums over the iterations. With three iterations adding up to 30 ms and 330 ms, the
    // counters show 10, 110 and a ratio of 11; the count cancels out of the ratio, so it is taken
    // from the plain sums.
    double small = 0, large = 0;
    for (auto _ : state) {
        // Work reads the clock itself. The library's own time column spans both sizes and their
        // untimed setup, so the figures to compare are the counters.
        small += work(kSmall);
        large += work(kLarge);
    }
    double n = static_cast<double>(state.iterations());
    state.counters["ms_100k"] = small / n * 1e3;
    state.counters["ms_1M"] = large / n * 1e3;
    state.counters["ratio"] = large / small;
}

// Distinct keys spread over all 32-bit values.
std::int32_t scatter(int i) {
    // The factor is odd, so multiplying modulo 2^32 maps different i to different keys. The
    // product is taken unsigned because it wraps: i = 1 gives 2654435761, which becomes
    // -1640531535 as a signed key.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(i) * 2654435761u);
}

// The template value passes the element type to dary_make; it is set without F_INIT, unlike the
// values that fill_table stores.
DVAL int_array(MTXID mtx) {
    DVAL tmpl{}, a{};
    dval_set(&tmpl, BT_INTEGER, 0, MTXID_BAD, 0);
    dary_make(mtx, &a, &tmpl);
    return a;
}

DVAL string_table(MTXID mtx) {
    DVAL k{}, v{}, t{};
    dval_set(&k, BT_STRING, 0, MTXID_BAD, 0);
    dval_set(&v, BT_INTEGER, 0, MTXID_BAD, 0);
    tabl_make(mtx, &t, &k, &v);
    return t;
}

// Inserts "key0" to "key(n-1)" with the values 0 to n-1. TableInsertLookup builds the same key
// texts again for its lookups, so the two must stay in step.
void fill_table(MTXID mtx, DVAL* t, int n) {
    DVAL key{};
    for (int i = 0; i < n; ++i) {
        dstr_new_value(mtx, &key, "key" + std::to_string(i));
        // Called with true, tabl_lookup gives a slot even for a key that the table lacks, and
        // dval_set writes the value straight into it.
        dval_set(tabl_lookup(t, &key, true), BT_INTEGER, F_INIT, MTXID_BAD, i);
        // The key string is made and freed in each round, so that cost is part of what
        // TableInsertLookup measures.
        dutl_free(&key);
    }
}

void ArrayPush(benchmark::State& state) {
    Scaled(state, [](int n) {
        MtxScope ctx(MTX_OPEN());
        DVAL a = int_array(ctx.id());
        auto start = Clock::now();
        for (int i = 0; i < n; ++i) {
            DVAL v = dval_scalar(BT_INTEGER, i);
            dary_push(&a, &v);
        }
        // The return value is computed before ctx is destroyed, so closing the context stays out
        // of the time. The other cases rely on the same order.
        return since(start);
    });
}

void ArrayPushStrings(benchmark::State& state) {
    Scaled(state, [](int n) {
        MtxScope ctx(MTX_OPEN());
        DVAL tmpl{}, a{}, s{};
        dval_set(&tmpl, BT_STRING, 0, MTXID_BAD, 0);
        dary_make(ctx.id(), &a, &tmpl);
        // One string is made before the clock starts and pushed n times, so the loop measures the
        // push without the making of a string.
        dstr_new_value(ctx.id(), &s, "a string of some length");
        auto start = Clock::now();
        for (int i = 0; i < n; ++i) dary_push(&a, &s);
        return since(start);
    });
}

void ArraySort(benchmark::State& state) {
    Scaled(state, [](int n) {
        MtxScope ctx(MTX_OPEN());
        DVAL a = int_array(ctx.id());
        // The fixed seed gives the same values in each run, and the small case sorts the first
        // 100,000 values of the large one.
        std::mt19937 rng(1);
        for (int i = 0; i < n; ++i) {
            // The generator yields 32-bit unsigned numbers; the cast turns the upper half into
            // negative ones, so the sort sees both signs.
            DVAL v = dval_scalar(BT_INTEGER, static_cast<std::int32_t>(rng()));
            dary_push(&a, &v);
        }
        // The clock starts once the array is filled, which leaves the pushes out of the sort's
        // time.
        auto start = Clock::now();
        dary_sort(&a);
        return since(start);
    });
}

void TableInsertLookup(benchmark::State& state) {
    Scaled(state, [](int n) {
        MtxScope ctx(MTX_OPEN());
        DVAL t = string_table(ctx.id());
        // The time covers n inserts and n lookups together, including two rounds of key building.
        auto start = Clock::now();
        fill_table(ctx.id(), &t, n);
        DVAL key{};
        // For 1,000,000 entries the sum is 499,999,500,000, more than 32 bits hold.
        std::int64_t sum = 0;
        for (int i = 0; i < n; ++i) {
            dstr_new_value(ctx.id(), &key, "key" + std::to_string(i));
            // The result is used unchecked because fill_table has just inserted each of these
            // keys.
            sum += dval_get_ival(tabl_lookup(&t, &key, false));
            dutl_free(&key);
        }
        benchmark::DoNotOptimize(sum);
        return since(start);
    });
}

// Integer keys need no string to be built or freed, so more of this time belongs to the table
// itself than in TableInsertLookup.
void TableIntegerKeys(benchmark::State& state) {
    Scaled(state, [](int n) {
        MtxScope ctx(MTX_OPEN());
        DVAL k{}, v{}, t{};
        dval_set(&k, BT_INTEGER, 0, MTXID_BAD, 0);
        dval_set(&v, BT_INTEGER, 0, MTXID_BAD, 0);
        tabl_make(ctx.id(), &t, &k, &v);
        auto start = Clock::now();
        for (int i = 0; i < n; ++i) {
            DVAL key = dval_scalar(BT_INTEGER, scatter(i));
            dval_set(tabl_lookup(&t, &key, true), BT_INTEGER, F_INIT, MTXID_BAD, i);
        }
        // The second pass repeats the keys of the first, so these lookups look for keys that are
        // present.
        for (int i = 0; i < n; ++i) {
            DVAL key = dval_scalar(BT_INTEGER, scatter(i));
            benchmark::DoNotOptimize(tabl_lookup(&t, &key, false));
        }
        return since(start);
    });
}

// Writes a table of n entries in the raw form and reads it back, timing the
// halves chosen.
double serialise_read(int n, bool time_write, bool time_read) {
    MtxScope ctx(MTX_OPEN());
    DVAL t = string_table(ctx.id());
    fill_table(ctx.id(), &t, n);
    auto start = Clock::now();
    DSTR* text = dutl_dval2raw(ctx.id(), nullptr, &t);
    double written = since(start);
    // The clock is restarted here so that the reading half does not include the writing.
    start = Clock::now();
    DVAL back{};
    dutl_raw2dval(ctx.id(), dstr_view(text), &back);
    double read = since(start);
    // Checked after both times are taken, so it costs neither. It compares the number of entries,
    // not their contents, and a mismatch ends the whole program.
    if (tabl_size(&back) != n) std::abort();
    // Both halves run whatever the flags say, since reading needs the text just written; the flags
    // choose what is counted.
    return (time_write ? written : 0) + (time_read ? read : 0);
}

void SerialiseRead(benchmark::State& state) {
    Scaled(state, [](int n) { return serialise_read(n, true, true); });
}
void Serialise(benchmark::State& state) {
    Scaled(state, [](int n) { return serialise_read(n, true, false); });
}
void Read(benchmark::State& state) {
    Scaled(state, [](int n) { return serialise_read(n, false, true); });
}

// The peer: the standard library's hash map on the same keys, for the share
// of the ratio that the memory hierarchy takes once the data outgrows caches.
void PeerUnorderedMapStrings(benchmark::State& state) {
    Scaled(state, [](int n) {
        std::unordered_map<std::string, int> m;
        auto start = Clock::now();
        // No space is reserved beforehand, so the map's growth and rehashing are part of the time.
        for (int i = 0; i < n; ++i) m["key" + std::to_string(i)] = i;
        std::int64_t sum = 0;
        // The iterator is dereferenced without a check because the loop above inserted the same
        // keys.
        for (int i = 0; i < n; ++i) sum += m.find("key" + std::to_string(i))->second;
        benchmark::DoNotOptimize(sum);
        return since(start);
    });
}

void PeerUnorderedMapIntegers(benchmark::State& state) {
    Scaled(state, [](int n) {
        std::unordered_map<std::int32_t, int> m;
        auto start = Clock::now();
        for (int i = 0; i < n; ++i) m[scatter(i)] = i;
        // The iterator found is handed to DoNotOptimize, or the compiler could drop lookups whose
        // result nobody uses.
        for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(m.find(scatter(i)));
        return since(start);
    });
}

}  // namespace

// The count is fixed because one iteration already runs both sizes: three iterations mean six
// calls of the measured work.
BENCHMARK(ArrayPush)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(ArrayPushStrings)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(ArraySort)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(TableInsertLookup)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(TableIntegerKeys)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(SerialiseRead)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(Serialise)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(Read)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(PeerUnorderedMapStrings)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(PeerUnorderedMapIntegers)->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
