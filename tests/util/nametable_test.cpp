/*
 * Exercises a name table that gives each new name the next id, starting at 1, and keeps a data
 * pointer beside it. Ids and positions are checked apart: an id stays with its name until removal
 * and is not handed out again, while a position can change when another entry is removed. The
 * fixture builds a new table in its own memory context for each test.
 */
#include "util/nametable.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

class Ntbl : public testing::Test {
protected:
    MtxScope ctx_{MTX_OPEN()};
    // Members are initialised in declaration order, so ctx_ has to stay above the table that is
    // created from its id.
    NTBLID table_ = ntbl_create(ctx_.id());
};

int data[4];

TEST_F(Ntbl, AddLookupRemove) {
    ASSERT_NE(table_, nullptr);
    EXPECT_EQ(ntbl_add(table_, "a", &data[0]), 1);
    EXPECT_EQ(ntbl_add(table_, "A", &data[1]), 2);
    EXPECT_EQ(ntbl_add(table_, "", &data[2]), 3);
    // The same name keeps its id and takes the new data.
    EXPECT_EQ(ntbl_add(table_, "a", &data[3]), 1);
    EXPECT_EQ(ntbl_lookup(table_, "a"), &data[3]);
    EXPECT_EQ(ntbl_lookup(table_, "A"), &data[1]);
    EXPECT_EQ(ntbl_lookup(table_, ""), &data[2]);
    EXPECT_EQ(ntbl_lookup(table_, "b"), nullptr);
    EXPECT_EQ(ntbl_find_index(table_, "A"), 1);
    // An absent name yields the entry count: "a", "A" and "" fill positions 0 to 2, so the answer
    // is 3.
    EXPECT_EQ(ntbl_find_index(table_, "b"), 3);

    EXPECT_TRUE(ntbl_remove(table_, "a"));
    EXPECT_FALSE(ntbl_remove(table_, "a"));
    EXPECT_EQ(ntbl_lookup(table_, "a"), nullptr);
    // A name added again gets a new id.
    EXPECT_EQ(ntbl_add(table_, "a", nullptr), 4);
    // Names are copied, and may hold any byte.
    std::string name("x\0y", 3);
    EXPECT_EQ(ntbl_add(table_, name, &data[0]), 5);
    name[2] = 'z';
    EXPECT_EQ(ntbl_lookup(table_, std::string("x\0y", 3)), &data[0]);
    EXPECT_EQ(ntbl_lookup(table_, "x"), nullptr);
}

TEST_F(Ntbl, GetByIdAfterEntriesMoved) {
    for (const char* name : {"a", "b", "c", "d"}) ntbl_add(table_, name, nullptr);
    ntbl_remove(table_, "a");  // "d" moves to the front
    ntbl_remove(table_, "b");  // "c" moves to position 1
    EXPECT_EQ(ntbl_find_index(table_, "d"), 0);
    for (auto [id, name] : {std::pair{3, "c"}, std::pair{4, "d"}}) {
        std::optional<NtblEntry> e = ntbl_get_by_id(table_, id);
        ASSERT_TRUE(e) << id;
        EXPECT_EQ(e->id, id);
        EXPECT_EQ(e->name, name);
    }
    // Ids 1 and 2 were removed, 5 has not been handed out yet, and 0 and -1 lie below the first
    // id.
    for (int id : {0, 1, 2, 5, -1}) EXPECT_EQ(ntbl_get_by_id(table_, id), std::nullopt) << id;
}

TEST_F(Ntbl, GrowsAndIterates) {
    std::map<int, std::string> expected;
    for (int i = 0; i < 100; ++i) {
        std::string name = "name" + std::to_string(i);
        int id = ntbl_add(table_, name, &data[i % 4]);
        ASSERT_EQ(id, i + 1);
        expected[id] = name;
    }
    // Collecting into a map keeps the check independent of the order in which the iterator visits
    // entries.
    std::map<int, std::string> seen;
    ntbl_iter* it = ntbl_iter_create(table_);
    ASSERT_NE(it, nullptr);
    while (std::optional<NtblEntry> e = ntbl_iter_next(it)) {
        EXPECT_NE(e->id, 0);
        EXPECT_EQ(e->data, &data[(e->id - 1) % 4]);
        seen[e->id] = std::string(e->name);
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(ntbl_lookup(table_, "name99"), &data[3]);
}

TEST_F(Ntbl, ClearKeepsCountingIds) {
    ntbl_add(table_, "a", &data[0]);
    ntbl_add(table_, "b", &data[1]);
    EXPECT_TRUE(ntbl_clear(table_));
    EXPECT_EQ(ntbl_lookup(table_, "a"), nullptr);
    EXPECT_EQ(ntbl_find_index(table_, "zz"), 0);
    // Two ids were used before the clear, so the next is 3 although the table is empty.
    EXPECT_EQ(ntbl_add(table_, "a", &data[2]), 3);
    EXPECT_EQ(ntbl_get_by_id(table_, 3)->name, "a");
    EXPECT_TRUE(ntbl_destroy(table_));
}

TEST(NtblRoot, TableWithoutParent) {
    NTBLID table = ntbl_create(MTXID_BAD);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(ntbl_add(table, "x", nullptr), 1);
    ntbl_iter* it = ntbl_iter_create(table);
    EXPECT_EQ(ntbl_iter_next(it)->name, "x");
    EXPECT_EQ(ntbl_iter_next(it), std::nullopt);
    EXPECT_TRUE(ntbl_destroy(table));
}

}  // namespace
