/*
 * Puts a string-keyed hash table through its handle interface, in a capped growth mode and an
 * unbounded one, and holds the capped mode's traversal order against a plain model. Tables live in
 * a memory context and go away with it, so no test destroys one by hand. One growth rule ties the
 * tests together: buckets split as keys are added, deleting doesn't join them again, and the order
 * of a walk follows from the bucket where each key then lies.
 */
#include "util/htbl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

// Every key and value of a table, in traversal order.
std::vector<std::pair<std::string, HtblWord>> traverse(HTBLID t) {
    // The walk runs until htbl_tv_next returns false; the tests call htbl_tv_free on a valid walk
    // only when they leave it early. Keys are copied into strings, so the result outlives later
    // changes to the table.
    std::vector<std::pair<std::string, HtblWord>> out;
    HtblTraversal* tv = htbl_tv_create(t);
    const char* key = nullptr;
    HtblWord value = 0;
    while (htbl_tv_next(tv, &key, &value)) out.emplace_back(key, value);
    return out;
}

std::vector<std::string> keys_of(HTBLID t) {
    std::vector<std::string> keys;
    for (auto& [key, value] : traverse(t)) keys.push_back(key);
    return keys;
}

class HtblBoth : public testing::TestWithParam<HtblGrowth> {
protected:
    HtblBoth() : table_(htbl_create(ctx_.id(), GetParam())) {}
    // Declared before table_, since members are set up in this order and the table needs the
    // context.
    MtxScope ctx_{MTX_OPEN()};
    HTBLID table_;
};

INSTANTIATE_TEST_SUITE_P(Growth, HtblBoth,
                         testing::Values(HtblGrowth::Capped, HtblGrowth::Unbounded),
                         [](const auto& info) {
                             return info.param == HtblGrowth::Capped ? "Capped" : "Unbounded";
                         });

TEST_P(HtblBoth, PutGetFindDelete) {
    ASSERT_NE(table_, nullptr);
    EXPECT_EQ(htbl_count(table_), 0);
    EXPECT_TRUE(htbl_put(table_, "Key", 1));
    EXPECT_TRUE(htbl_put(table_, "key", 2));
    EXPECT_TRUE(htbl_put(table_, "", 3));
    EXPECT_TRUE(htbl_put(table_, "zero", 0));
    EXPECT_TRUE(htbl_put(table_, "Key", 10));  // replaces
    EXPECT_EQ(htbl_count(table_), 4);

    struct Case {
        const char* key;
        bool present;
        HtblWord value;
    };
    // Keys are compared whole and with case. htbl_get gives 0 both for a stored zero and for an
    // absent key, so htbl_find is what tells "zero" from "KEY".
    for (const Case& c : {Case{"Key", true, 10}, Case{"key", true, 2}, Case{"", true, 3},
                          Case{"zero", true, 0}, Case{"KEY", false, 0}, Case{"ke", false, 0}}) {
        HtblWord value = -1;
        EXPECT_EQ(htbl_find(table_, c.key, &value), c.present) << c.key;
        if (c.present) {
            EXPECT_EQ(value, c.value) << c.key;
        }
        EXPECT_EQ(htbl_get(table_, c.key), c.value) << c.key;
    }
    EXPECT_TRUE(htbl_find(table_, "zero", nullptr));

    EXPECT_FALSE(htbl_delete(table_, "absent"));
    EXPECT_TRUE(htbl_delete(table_, "Key"));
    EXPECT_FALSE(htbl_delete(table_, "Key"));
    EXPECT_FALSE(htbl_find(table_, "Key", nullptr));
    EXPECT_EQ(htbl_get(table_, "key"), 2);
    EXPECT_EQ(htbl_count(table_), 3);
}

TEST_P(HtblBoth, ManyKeysSurviveSplitsAndDeletes) {
    const int n = 20000;
    for (int i = 0; i < n; ++i) ASSERT_TRUE(htbl_put(table_, ("k" + std::to_string(i)).c_str(), i));
    for (int i = 0; i < n; i += 2)
        ASSERT_TRUE(htbl_delete(table_, ("k" + std::to_string(i)).c_str()));
    EXPECT_EQ(htbl_count(table_), n / 2);
    for (int i = 0; i < n; ++i) {
        HtblWord value = -1;
        bool odd = i % 2 == 1;
        ASSERT_EQ(htbl_find(table_, ("k" + std::to_string(i)).c_str(), &value), odd) << i;
        if (odd) {
            ASSERT_EQ(value, i);
        }
    }
    // Capped tables stop at 1024 buckets; unbounded ones keep one entry per bucket.
    int expected = GetParam() == HtblGrowth::Capped ? 1024 : n;
    // Half the keys are gone by now, but the bucket count is still the one reached with all 20000:
    // deleting doesn't shrink a table.
    EXPECT_EQ(htbl_bucket_count(table_), expected);
}

TEST_P(HtblBoth, TraversalSurvivesDeletingEachReturnedKey) {
    HtblTraversal* empty = htbl_tv_create(table_);
    EXPECT_FALSE(htbl_tv_next(empty, nullptr, nullptr));

    std::map<std::string, HtblWord> expected;
    for (int i = 0; i < 3000; ++i) {
        std::string key = "entry" + std::to_string(i * 7919);
        expected[key] = i;
        htbl_put(table_, key.c_str(), i);
    }
    std::map<std::string, HtblWord> seen;
    HtblTraversal* tv = htbl_tv_create(table_);
    const char* key = nullptr;
    HtblWord value = 0;
    while (htbl_tv_next(tv, &key, &value)) {
        // The key is copied before the delete, after which the pointer should not be relied on.
        // The emplace result catches a key returned twice.
        EXPECT_TRUE(seen.emplace(key, value).second) << "twice: " << key;
        ASSERT_TRUE(htbl_delete(table_, key));
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(htbl_count(table_), 0);

    // An abandoned traversal is ended early; the table goes on working.
    htbl_put(table_, "a", 1);
    htbl_put(table_, "b", 2);
    HtblTraversal* early = htbl_tv_create(table_);
    ASSERT_TRUE(htbl_tv_next(early, &key, nullptr));
    EXPECT_TRUE(htbl_tv_free(early));
    EXPECT_EQ(traverse(table_).size(), 2u);
}

TEST_P(HtblBoth, ClearKeepsBucketsAndAcceptsNewKeys) {
    for (int i = 0; i < 1000; ++i) htbl_put(table_, std::to_string(i).c_str(), i + 1);
    int buckets = htbl_bucket_count(table_);
    EXPECT_GT(buckets, 32);
    EXPECT_TRUE(htbl_clear(table_));
    EXPECT_EQ(htbl_count(table_), 0);
    EXPECT_EQ(htbl_bucket_count(table_), buckets);
    for (int i = 0; i < 1000; ++i)
        ASSERT_FALSE(htbl_find(table_, std::to_string(i).c_str(), nullptr));
    EXPECT_TRUE(htbl_put(table_, "7", 70));
    EXPECT_EQ(htbl_get(table_, "7"), 70);
    EXPECT_EQ(keys_of(table_), std::vector<std::string>{"7"});
}

TEST(Htbl, ClosingParentContextDestroysTable) {
    MTXID parent = MTX_OPEN();
    HTBLID t = htbl_create(parent);
    ASSERT_NE(t, nullptr);
    htbl_put(t, "x", 1);
    htbl_tv_create(t);  // abandoned: it lives in the table's context
    mtx_close(parent);
    // The parent, the table's context and its entry context were freed together,
    // the parent first: it comes back last.
    MTXID first = MTX_OPEN(), second = MTX_OPEN(), third = MTX_OPEN();
    // Declarators in one statement are evaluated from left to right, so third really is the last
    // context opened. The check leans on freed ids being handed out last in, first out.
    EXPECT_NE(first, parent);
    EXPECT_NE(second, parent);
    EXPECT_NE(first, second);
    EXPECT_EQ(third, parent);
    for (MTXID id : {first, second, third}) mtx_close(id);
}

TEST(Htbl, BadHandlesFailAssertions) {
    // Zeroed and aligned for the cast, but no handle. EXPECT_DEATH runs the call in a child
    // process, so the test itself goes on to the next check.
    alignas(16) unsigned char junk[256] = {};
    EXPECT_DEATH(htbl_get(reinterpret_cast<HTBLID>(junk), "a"),
                 "Assertion failed: file .*htbl.cpp, line [0-9]+");
    EXPECT_DEATH(htbl_tv_next(reinterpret_cast<HtblTraversal*>(junk), nullptr, nullptr),
                 "Assertion failed: file .*htbl.cpp, line [0-9]+");
    EXPECT_DEATH(htbl_tv_free(nullptr), "Illegal nil pointer: file .*htbl.cpp, line [0-9]+");
}

// The capped table's traversal order, built the plain way: one vector per
// bucket, split exactly when and where the table splits.
class CappedModel {
public:
    // Unsigned arithmetic wraps at 2^32, so bytes below 32 are well defined; unsigned char keeps
    // those above 127 from turning negative. "aa" gives 65, then (65 * 37) ^ 65 = 2405 ^ 65 =
    // 2340, which is bucket 2340 & 31 = 4 of 32.
    static std::uint32_t hash(const std::string& key) {
        std::uint32_t h = 0;
        for (unsigned char c : key) h = (h * 37u) ^ (c - 32u);
        return h % 1048583u;
    }
    // A known key changes neither place nor count. A new one goes to the end of its chain and
    // causes one split at most: 160 / 32 = 5 is not above the limit, 161 / 32 is.
    void put(const std::string& key) {
        auto& chain = buckets_[bucket(hash(key))];
        if (std::find(chain.begin(), chain.end(), key) != chain.end()) return;
        chain.push_back(key);
        if (static_cast<double>(++count_) / buckets_.size() > 5 && buckets_.size() < 1024) split();
    }
    void erase(const std::string& key) {
        auto& chain = buckets_[bucket(hash(key))];
        auto it = std::find(chain.begin(), chain.end(), key);
        if (it == chain.end()) return;
        chain.erase(it);
        --count_;
    }
    std::vector<std::string> order() const {
        std::vector<std::string> out;
        for (auto& chain : buckets_) out.insert(out.end(), chain.begin(), chain.end());
        return out;
    }
    std::size_t buckets() const { return buckets_.size(); }

private:
    // Buckets below split_ have been divided already and need one more bit of the hash. With
    // level_ 32 and split_ 1, hash 32 first gives 0, then 32 & 63 = 32, the new bucket; hash 33
    // gives 1 and stays there.
    std::size_t bucket(std::uint32_t h) const {
        std::size_t b = h & (level_ - 1);
        return b < split_ ? h & (2 * level_ - 1) : b;
    }
    // split_ moves before the keys are placed, so bucket() already uses the wider mask for the old
    // chain. At the end of a round level_ doubles and split_ returns to 0, which gives the same
    // mask. Both halves keep their insertion order, on which order() depends.
    void split() {
        std::size_t old = split_;
        if (++split_ == level_) {
            split_ = 0;
            level_ *= 2;
        }
        buckets_.emplace_back();
        std::vector<std::string> stay;
        for (auto& key : buckets_[old]) {
            (bucket(hash(key)) == buckets_.size() - 1 ? buckets_.back() : stay).push_back(key);
        }
        buckets_[old] = stay;
    }
    // Between calls the size is level_ + split_, so the 32 chains here and the starting level_
    // must agree.
    std::vector<std::vector<std::string>> buckets_ = std::vector<std::vector<std::string>>(32);
    std::size_t level_ = 32, split_ = 0, count_ = 0;
};

TEST(HtblCapped, SmallTablesFollowBucketsThenInsertionOrder) {
    MtxScope ctx(MTX_OPEN());
    HTBLID t = htbl_create(ctx.id());
    // Single bytes hash to c - 32: '(' and "\x01" ((1 - 32) mod 2^32, then
    // mod 1048583, is 1019880) both land in bucket 8, "'" in 7, ' ' in 0.
    for (const char* key : {"(", "'", "\x01", "a", " ", "!"}) htbl_put(t, key, 1);
    // 'a' is 97 - 32 = 65, and 65 & 31 = 1, the bucket of '!' as well; it was put first, so it
    // comes first.
    EXPECT_EQ(keys_of(t), (std::vector<std::string>{" ", "a", "!", "'", "(", "\x01"}));
}

TEST(HtblCapped, FirstSplitComesWithThe161stKey) {
    MtxScope ctx(MTX_OPEN());
    HTBLID t = htbl_create(ctx.id());
    CappedModel model;
    for (int i = 0; i < 161; ++i) {
        std::string key = "s" + std::to_string(i);
        htbl_put(t, key.c_str(), i);
        model.put(key);
        EXPECT_EQ(htbl_bucket_count(t), i < 160 ? 32 : 33) << i;
    }
    EXPECT_EQ(keys_of(t), model.order());
}

TEST(HtblCapped, TraversalOrderMatchesLinearHashingPastTheCap) {
    MtxScope ctx(MTX_OPEN());
    HTBLID t = htbl_create(ctx.id());
    CappedModel model;
    auto put = [&](const std::string& key) {
        ASSERT_TRUE(htbl_put(t, key.c_str(), 1));
        model.put(key);
    };
    for (int i = 0; i < 3000; ++i) put("key" + std::to_string(i));
    for (int i = 0; i < 3000; i += 3) {
        std::string key = "key" + std::to_string(i);
        htbl_delete(t, key.c_str());
        model.erase(key);
    }
    // Bytes of every kind, below 32 and above 127 included, until the cap holds.
    for (int i = 0; i < 6000; ++i) {
        // Adding 1 keeps zero bytes out, since a key is passed as a C string and would end there.
        // The quotient makes keys with the same first byte differ.
        std::string key = {static_cast<char>(i % 251 + 1), static_cast<char>(i / 251 + 1), 'z'};
        put(key);
        put(std::to_string(i) + "\xe9");
    }
    EXPECT_EQ(model.buckets(), 1024u);
    EXPECT_EQ(htbl_bucket_count(t), 1024);
    // 3000 - 1000 + 12000 keys. That is far more than 5 * 1024 = 5120, so only the cap holds the
    // bucket count.
    EXPECT_EQ(htbl_count(t), 14000);
    EXPECT_EQ(keys_of(t), model.order());
}

}  // namespace
