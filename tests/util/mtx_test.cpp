#include "util/mtx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "emi/emi.h"
#include "testkit.h"

namespace {

// Opens n contexts and returns their ids in the order handed out.
std::vector<MTXID> open_n(int n) {
    std::vector<MTXID> ids;
    for (int i = 0; i < n; ++i) ids.push_back(MTX_OPEN());
    return ids;
}

// Exits 0 when ids and table growth are as in a fresh process.
[[noreturn]] void check_fresh_ids() {
    bool bad = mtx_table_capacity() != 0;
    MTXID next = 0;
    for (std::size_t capacity : {32, 48, 72, 108, 162, 243}) {
        while (static_cast<std::size_t>(next) < capacity) {
            bad |= MTX_OPEN() != next++;
            bad |= mtx_table_capacity() != capacity;
        }
    }
    std::exit(bad ? 1 : 0);
}

TEST(MtxIds, FreshProcessHandsOutIdsInOrderAndGrowsTableByHalf) {
    // The child runs this test alone from the start: a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(check_fresh_ids(), testing::ExitedWithCode(0), "");
}

TEST(MtxIds, ClosedSubtreeComesBackLastFreedFirst) {
    MTXID a = MTX_OPEN(), b = MTX_OPEN(), c = MTX_OPEN(), e = MTX_OPEN();
    mtx_set_parent(a, b);
    mtx_set_parent(a, c);  // newer than b
    mtx_set_parent(c, e);
    ASSERT_NE(mtx_alloc(e, 10), nullptr);
    // Freed in pre-order, newest child first: a, c, e, b.
    EXPECT_TRUE(mtx_close(a));
    std::vector<MTXID> reused = open_n(4);
    EXPECT_EQ(reused, (std::vector<MTXID>{b, e, c, a}));
    for (MTXID id : reused) {
        EXPECT_EQ(mtx_parent(id), MTXID_BAD);
        EXPECT_EQ(mtx_block_count(id), 0u);
        mtx_close(id);
    }
}

TEST(MtxTree, ClearEmptiesContextButKeepsItsPlace) {
    MTXID p = MTX_OPEN(), x = MTX_OPEN(), c = MTX_OPEN(), y = MTX_OPEN(), g = MTX_OPEN();
    for (MTXID child : {x, c, y}) mtx_set_parent(p, child);
    mtx_set_parent(c, g);
    mtx_alloc(c, 8);
    mtx_alloc(g, 8);

    EXPECT_TRUE(mtx_clear(c));
    EXPECT_EQ(mtx_block_count(c), 0u);
    EXPECT_EQ(mtx_parent(c), p);
    ASSERT_NE(mtx_alloc(c, 4), nullptr);
    EXPECT_EQ(mtx_block_count(c), 1u);

    // g went to the free list; closing p frees p, y, c, x in that order, so
    // c is still between its siblings and owns no child any more.
    mtx_close(p);
    std::vector<MTXID> reused = open_n(5);
    EXPECT_EQ(reused, (std::vector<MTXID>{x, c, y, p, g}));
    for (MTXID id : reused) mtx_close(id);
}

// A cleared context's small blocks serve its next allocations, each the
// smallest that fits; a larger allocation and those beyond the spares take
// the heap.
TEST(MtxTree, ClearedContextReusesItsSmallBlocks) {
    MtxScope ctx(MTX_OPEN());
    void* big = mtx_alloc(ctx.id(), 4096);
    void* large = mtx_alloc(ctx.id(), 200);
    void* small = mtx_alloc(ctx.id(), 40);
    ASSERT_TRUE(big && large && small);
    EXPECT_TRUE(mtx_clear(ctx.id()));
    EXPECT_EQ(mtx_block_count(ctx.id()), 0u);
    // Blocks the heap took back would go to these first.
    void* other[] = {std::malloc(56), std::malloc(216)};

    void* wide = mtx_alloc(ctx.id(), 1000);  // fits no spare
    auto* first = static_cast<char*>(mtx_alloc(ctx.id(), 30));
    auto* second = static_cast<char*>(mtx_alloc(ctx.id(), 180));
    void* third = mtx_alloc(ctx.id(), 8);
    ASSERT_TRUE(wide && first && second && third);
    EXPECT_EQ(first, small);
    EXPECT_EQ(second, large);
    EXPECT_NE(third, small);
    EXPECT_NE(third, large);
    EXPECT_EQ(mtx_block_count(ctx.id()), 4u);

    // Taken spares are blocks like any other.
    std::memset(second, 'x', 180);
    second = static_cast<char*>(mtx_realloc(ctx.id(), second, 2000));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second[179], 'x');
    EXPECT_TRUE(mtx_free(ctx.id(), first));
    EXPECT_EQ(mtx_block_count(ctx.id()), 3u);
    for (void* p : other) std::free(p);

    // The spares follow the last fill: a spare it left unused makes room for
    // a block it allocated, here the one that fitted no spare.
    mtx_clear(ctx.id());  // spares: third's
    void* again = mtx_alloc(ctx.id(), 8);
    void* grown = mtx_alloc(ctx.id(), 60);
    EXPECT_EQ(again, third);
    mtx_clear(ctx.id());
    void* held = std::malloc(76);  // as above
    EXPECT_EQ(mtx_alloc(ctx.id(), 60), grown);
    EXPECT_EQ(mtx_alloc(ctx.id(), 8), again);
    std::free(held);
}

TEST(MtxTree, SetParentMovesChildToHeadOfNewParent) {
    MTXID a = MTX_OPEN(), b = MTX_OPEN();
    MTXID c1 = MTX_OPEN(), c = MTX_OPEN(), c2 = MTX_OPEN();
    for (MTXID child : {c1, c, c2}) mtx_set_parent(a, child);

    EXPECT_TRUE(mtx_set_parent(a, a));
    EXPECT_EQ(mtx_parent(a), MTXID_BAD);
    EXPECT_EQ(mtx_parent(MTXID_BAD), MTXID_BAD);

    // c leaves the middle of a's list.
    EXPECT_TRUE(mtx_set_parent(b, c));
    EXPECT_EQ(mtx_parent(c), b);
    mtx_close(a);
    EXPECT_EQ(open_n(3), (std::vector<MTXID>{c1, c2, a}));
    EXPECT_EQ(mtx_block_count(c), 0u);  // still open

    // A child closed alone is gone from its parent's list: its id, reused by
    // a new root, survives the parent's close.
    mtx_close(c);
    MTXID reused = MTX_OPEN();
    ASSERT_EQ(reused, c);
    mtx_close(b);
    EXPECT_EQ(MTX_OPEN(), b);
    EXPECT_EQ(mtx_parent(reused), MTXID_BAD);
    EXPECT_EQ(mtx_block_count(reused), 0u);
    for (MTXID id : {c1, c2, a, reused, b}) mtx_close(id);
}

TEST(MtxBlocks, AllocCopyReallocFreeKeepBlocksIntact) {
    MtxScope ctx(MTX_OPEN());
    void* zero1 = mtx_alloc(ctx.id(), 0);
    void* zero2 = mtx_alloc(ctx.id(), 0);
    ASSERT_NE(zero1, nullptr);
    ASSERT_NE(zero2, nullptr);
    EXPECT_NE(zero1, zero2);
    *static_cast<char*>(zero1) = 'x';

    const char text[] = "block text";
    auto* copy = static_cast<char*>(mtx_copy(ctx.id(), text, sizeof text));
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, text);
    EXPECT_EQ(mtx_block_count(ctx.id()), 3u);

    copy = static_cast<char*>(mtx_realloc(ctx.id(), copy, 1 << 20));
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, text);
    EXPECT_EQ(mtx_block_count(ctx.id()), 3u);

    // Free from the middle: the others stay owned and intact.
    EXPECT_TRUE(mtx_free(ctx.id(), zero2));
    EXPECT_STREQ(copy, text);
    EXPECT_TRUE(mtx_free(ctx.id(), copy));
    EXPECT_TRUE(mtx_free(ctx.id(), zero1));
    EXPECT_EQ(mtx_block_count(ctx.id()), 0u);

    EXPECT_DEATH(mtx_copy(ctx.id(), text, 0), "Assertion failed: file .*mtx.cpp");
}

TEST(MtxBlocks, MovedBlockOutlivesSource) {
    MtxScope dst(MTX_OPEN());
    MTXID src = MTX_OPEN();
    auto* block = static_cast<char*>(mtx_copy(src, "moved", 6));
    void* stays = mtx_alloc(src, 4);
    EXPECT_TRUE(mtx_move(dst.id(), src, block));
    EXPECT_TRUE(mtx_move(src, src, stays));
    EXPECT_EQ(mtx_block_count(src), 1u);
    EXPECT_EQ(mtx_block_count(dst.id()), 1u);
    mtx_close(src);
    EXPECT_STREQ(block, "moved");
    EXPECT_TRUE(mtx_free(dst.id(), block));
}

// Random allocations, frees, resizes, moves and clears across three
// contexts, each block tagged with its own number, checked against a plain
// model.
TEST(MtxBlocks, RandomOperationsKeepOwnershipExact) {
    MtxScope c0(MTX_OPEN()), c1(MTX_OPEN()), c2(MTX_OPEN());
    const MTXID ctx[] = {c0.id(), c1.id(), c2.id()};
    std::map<std::uint32_t*, MTXID> owner;
    std::mt19937 rng(7);
    std::uint32_t tag = 0;
    auto pick = [&] {
        auto it = owner.begin();
        std::advance(it, rng() % owner.size());
        return it;
    };
    for (int step = 0; step < 20000; ++step) {
        // A context cleared now and then stays small, and keeps spares that
        // the operations after it take.
        if (step % 40 == 39) {
            MTXID id = ctx[rng() % 3];
            ASSERT_TRUE(mtx_clear(id));
            std::erase_if(owner, [&](const auto& entry) { return entry.second == id; });
            continue;
        }
        unsigned op = owner.empty() ? 0 : rng() % 4;
        if (op == 0) {
            MTXID id = ctx[rng() % 3];
            auto* p = static_cast<std::uint32_t*>(mtx_alloc(id, 4 + rng() % 64));
            *p = tag++;
            owner[p] = id;
        } else if (op == 1) {
            auto it = pick();
            ASSERT_TRUE(mtx_free(it->second, it->first));
            owner.erase(it);
        } else if (op == 2) {
            auto it = pick();
            std::uint32_t value = *it->first;
            MTXID id = it->second;
            auto* p = static_cast<std::uint32_t*>(mtx_realloc(id, it->first, 4 + rng() % 256));
            ASSERT_EQ(*p, value);
            owner.erase(it);
            owner[p] = id;
        } else {
            auto it = pick();
            MTXID to = ctx[rng() % 3];
            ASSERT_TRUE(mtx_move(to, it->second, it->first));
            it->second = to;
        }
    }
    std::map<MTXID, std::size_t> counts;
    for (auto& [p, id] : owner) ++counts[id];
    for (MTXID id : ctx) EXPECT_EQ(mtx_block_count(id), counts[id]);
    // Every block is still where the model says: freeing from there succeeds.
    for (auto& [p, id] : owner) mtx_free(id, p);
    for (MTXID id : ctx) EXPECT_EQ(mtx_block_count(id), 0u);
}

TEST(MtxBlocks, BlockOfAnotherContextFailsAssertion) {
    MtxScope a(MTX_OPEN()), b(MTX_OPEN());
    void* block = mtx_alloc(a.id(), 16);
    const char* message = "Assertion failed: file .*mtx.cpp, line [0-9]+";
    EXPECT_DEATH(mtx_free(b.id(), block), message);
    EXPECT_DEATH(mtx_realloc(b.id(), block, 32), message);
    EXPECT_DEATH(mtx_move(a.id(), b.id(), block), message);
    char plain[64] = {};
    EXPECT_DEATH(mtx_free(a.id(), plain + 32), message);
    // Once moved, the block no longer belongs to its first context.
    ASSERT_TRUE(mtx_move(b.id(), a.id(), block));
    EXPECT_DEATH(mtx_free(a.id(), block), message);
    EXPECT_TRUE(mtx_free(b.id(), block));
}

// Out-of-memory callbacks record what they saw in these.
int oom_calls = 0;
int oom_retries = 0;  // how many calls answer "retry"
std::vector<bool> oom_first;

int counting_callback() {
    oom_first.push_back(mtx_oom_first_call());
    return oom_calls++ < oom_retries;
}

class MtxOom : public testing::Test {
protected:
    void SetUp() override {
        oom_calls = 0;
        oom_retries = 0;
        oom_first.clear();
        emi_clear(0);
    }
    void TearDown() override { mtx_set_oom_callback(nullptr); }
    // No heap can provide this size.
    static constexpr std::size_t kHuge = SIZE_MAX;
    MtxScope ctx_{MTX_OPEN()};
};

TEST_F(MtxOom, WithoutCallbackReportsAndReturnsNull) {
    testkit::CaptureFd err(2);
    EXPECT_EQ(mtx_alloc(ctx_.id(), kHuge), nullptr);
    // The module's own line, then message 101 flushed from the stack.
    EXPECT_EQ(err.finish(), "Out of memory\nOut of memory\n");
    EXPECT_TRUE(emi_empty(0));
    EXPECT_EQ(mtx_block_count(ctx_.id()), 0u);
}

TEST_F(MtxOom, RequestNoMemoryCanHoldFailsWithoutRetry) {
    // Waiting cannot make such a request succeed: the callback (which
    // would sleep between retries) is not asked.
    oom_retries = 1000;
    mtx_set_oom_callback(counting_callback);
    testkit::CaptureFd err(2);
    EXPECT_EQ(mtx_alloc(ctx_.id(), kHuge), nullptr);
    EXPECT_EQ(err.finish(), "Out of memory\nOut of memory\n");
    EXPECT_EQ(oom_calls, 0);
    EXPECT_EQ(mtx_block_count(ctx_.id()), 0u);
}

TEST_F(MtxOom, FailedReallocKeepsOldBlockOwned) {
    auto* block = static_cast<char*>(mtx_copy(ctx_.id(), "kept", 5));
    mtx_set_oom_callback(counting_callback);
    testkit::CaptureFd err(2);
    EXPECT_EQ(mtx_realloc(ctx_.id(), block, kHuge), nullptr);
    err.finish();
    EXPECT_EQ(oom_calls, 0);
    EXPECT_STREQ(block, "kept");
    EXPECT_EQ(mtx_block_count(ctx_.id()), 1u);
    EXPECT_TRUE(mtx_free(ctx_.id(), block));
}

#if defined(__SANITIZE_ADDRESS__)
#define KIV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIV_TEST_ASAN 1
#endif
#endif
#if !defined(KIV_TEST_ASAN)
// A limit on the address space makes a real allocation fail until the
// callback lifts it. The sanitizers' shadow memory cannot live under one.
int lift_limit() {
    ++oom_calls;
    oom_first.push_back(mtx_oom_first_call());
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    return setrlimit(RLIMIT_AS, &unlimited) == 0;
}

// Limits the address space to 64 MB above what the process holds now.
void limit_address_space() {
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    rlimit limit{static_cast<rlim_t>(pages) * 4096 + (64 << 20), RLIM_INFINITY};
    setrlimit(RLIMIT_AS, &limit);
}

// Exits 0 when an allocation that fails only for what is held already
// succeeds after one callback.
[[noreturn]] void check_retry_after_limit(MTXID ctx) {
    limit_address_space();
    void* held = mtx_alloc(ctx, std::size_t{40} << 20);
    mtx_set_oom_callback(lift_limit);
    void* block = mtx_alloc(ctx, std::size_t{40} << 20);
    bool ok = held != nullptr && block != nullptr && oom_calls == 1 &&
              oom_first == std::vector<bool>{true};
    std::exit(ok ? 0 : 1);
}

TEST_F(MtxOom, RetrySucceedsOnceCallbackFreesMemory) {
    EXPECT_EXIT(check_retry_after_limit(ctx_.id()), testing::ExitedWithCode(0), "");
}

// Exits 0 when the callback is asked once per retry until it declines.
[[noreturn]] void check_retries(MTXID ctx, int retries, std::vector<bool> first) {
    limit_address_space();
    void* held = mtx_alloc(ctx, std::size_t{40} << 20);
    oom_retries = retries;
    mtx_set_oom_callback(counting_callback);
    void* block = mtx_alloc(ctx, std::size_t{40} << 20);
    std::exit(held != nullptr && block == nullptr && oom_first == first ? 0 : 1);
}

TEST_F(MtxOom, CallbackRetriesUntilItDeclines) {
    EXPECT_EXIT(check_retries(ctx_.id(), 0, {true}), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(check_retries(ctx_.id(), 2, {true, false, false}), testing::ExitedWithCode(0), "");
}

// Exits 0 when one request beyond the limit fails at once, though the
// callback would retry for ever.
[[noreturn]] void check_beyond_limit(MTXID ctx) {
    limit_address_space();
    oom_retries = 1 << 30;
    mtx_set_oom_callback(counting_callback);
    void* block = mtx_alloc(ctx, std::size_t{256} << 20);
    std::exit(block == nullptr && oom_calls == 0 ? 0 : 1);
}

TEST_F(MtxOom, RequestBeyondTheLimitFailsAtOnce) {
    EXPECT_EXIT(check_beyond_limit(ctx_.id()), testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
