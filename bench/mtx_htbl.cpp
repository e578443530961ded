// Memory contexts and hash tables, each benchmark beside its peer.
//
// Context operations run on a context of 10 blocks (or a parent of 10
// children) and on one of 1,000,000: the "ratio" column is the large case's
// time over the small one's, near 1 when the cost does not depend on size.
// Hash tables run capped and unbounded at the same number of keys: the
// ratio is the capped table's time over the unbounded one's.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "util/htbl.h"
#include "util/mtx.h"

namespace {

constexpr std::size_t kBlockSize = 32;

// A context holding n blocks, the blocks in allocation order.
struct FilledContext {
    explicit FilledContext(std::size_t n) : ctx(MTX_OPEN()) {
        for (std::size_t i = 0; i < n; ++i) blocks.push_back(mtx_alloc(ctx.id(), kBlockSize));
    }
    MtxScope ctx;
    std::vector<void*> blocks;
};

// Frees the blocks oldest first, each replaced by a new one so that the
// context keeps its size: the worst order for a search from the newest block.
void MtxFree(benchmark::State& state) {
    FilledContext c(state.range(0));
    std::size_t i = 0;
    for (auto _ : state) {
        mtx_free(c.ctx.id(), c.blocks[i]);
        c.blocks[i] = mtx_alloc(c.ctx.id(), kBlockSize);
        if (++i == c.blocks.size()) i = 0;
    }
}

// Moves a block to a second context and back.
void MtxMove(benchmark::State& state) {
    FilledContext c(state.range(0));
    MtxScope other(MTX_OPEN());
    std::size_t i = 0;
    for (auto _ : state) {
        mtx_move(other.id(), c.ctx.id(), c.blocks[i]);
        mtx_move(c.ctx.id(), other.id(), c.blocks[i]);
        if (++i == c.blocks.size()) i = 0;
    }
}

// Resizes blocks between two sizes.
void MtxRealloc(benchmark::State& state) {
    FilledContext c(state.range(0));
    std::size_t i = 0, size = 2 * kBlockSize;
    for (auto _ : state) {
        c.blocks[i] = mtx_realloc(c.ctx.id(), c.blocks[i], size);
        if (++i == c.blocks.size()) {
            i = 0;
            size = size == kBlockSize ? 2 * kBlockSize : kBlockSize;
        }
    }
}

// Closes the oldest child of a parent, which stands last in its child list,
// and hangs a new one on the parent in its place.
void MtxUnlinkChild(benchmark::State& state) {
    MtxScope parent(MTX_OPEN());
    std::vector<MTXID> children;
    for (int64_t n = 0; n < state.range(0); ++n) {
        children.push_back(MTX_OPEN());
        mtx_set_parent(parent.id(), children.back());
    }
    std::size_t i = 0;
    for (auto _ : state) {
        mtx_close(children[i]);
        children[i] = MTX_OPEN();
        mtx_set_parent(parent.id(), children[i]);
        if (++i == children.size()) i = 0;
    }
}

std::vector<std::string> make_keys(std::size_t n) {
    std::vector<std::string> keys;
    keys.reserve(n);
    for (std::size_t i = 0; i < n; ++i) keys.push_back("object/" + std::to_string(i * 2654435761u));
    return keys;
}

HtblGrowth growth_of(const benchmark::State& state) {
    return state.range(1) ? HtblGrowth::Capped : HtblGrowth::Unbounded;
}

// Builds a table of n keys, one put per key.
void HtblPut(benchmark::State& state) {
    std::vector<std::string> keys = make_keys(state.range(0));
    for (auto _ : state) {
        HTBLID t = htbl_create(MTXID_BAD, growth_of(state));
        for (std::size_t i = 0; i < keys.size(); ++i) htbl_put(t, keys[i].c_str(), i);
        htbl_destroy(t);
    }
    state.SetItemsProcessed(state.iterations() * keys.size());
}

// Looks up every key of a table of n keys.
void HtblGet(benchmark::State& state) {
    std::vector<std::string> keys = make_keys(state.range(0));
    HTBLID t = htbl_create(MTXID_BAD, growth_of(state));
    for (std::size_t i = 0; i < keys.size(); ++i) htbl_put(t, keys[i].c_str(), i);
    for (auto _ : state) {
        for (const std::string& key : keys) benchmark::DoNotOptimize(htbl_get(t, key.c_str()));
    }
    state.SetItemsProcessed(state.iterations() * keys.size());
    htbl_destroy(t);
}

BENCHMARK(MtxFree)->ArgName("blocks")->Arg(10)->Arg(1000000);
BENCHMARK(MtxMove)->ArgName("blocks")->Arg(10)->Arg(1000000);
BENCHMARK(MtxRealloc)->ArgName("blocks")->Arg(10)->Arg(1000000);
BENCHMARK(MtxUnlinkChild)->ArgName("children")->Arg(10)->Arg(1000000);
BENCHMARK(HtblPut)
    ->ArgNames({"keys", "capped"})
    ->ArgsProduct({{100000, 300000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(HtblGet)
    ->ArgNames({"keys", "capped"})
    ->ArgsProduct({{100000, 300000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::RatioReporter reporter(bench::RatioFamily::LastArgument, bench::RatioTime::Cpu);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
