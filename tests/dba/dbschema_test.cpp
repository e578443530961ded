// The schema tables and the statements made from them.
#include "dba/dbschema.h"

#include <gtest/gtest.h>

#include <set>

TEST(DbSchema, TablesAndIndexesAreCompleteAndConsistent) {
    ASSERT_EQ(dbschema_tables().size(), 8u);
    ASSERT_EQ(dbschema_indexes().size(), static_cast<std::size_t>(MAX_NUM_INDEXES));
    EXPECT_TRUE(dbschema_indexes()[0].name.empty());
    std::set<std::string_view> names;
    for (int id = 1; id < MAX_NUM_INDEXES; ++id) {
        const DbIndexDef* i = dbidx_def(id);
        ASSERT_NE(i, nullptr);
        EXPECT_EQ(i->id, id);
        EXPECT_GT(dbtbl_identify(i->table), 0) << i->name;
        EXPECT_TRUE(names.insert(i->name).second) << i->name;
        EXPECT_EQ(dbidx_def(i->name), i);
    }
    EXPECT_EQ(dbidx_def(23)->name, "cv_acc_key_0");
    EXPECT_EQ(dbidx_def(42)->columns, "acc_key_19");
    for (const auto& t : dbschema_tables()) {
        EXPECT_EQ(dbtbl_def(t.id), &t);
        EXPECT_LE(t.columns.size(), static_cast<std::size_t>(DB_MAX_COLUMNS));
        if (!t.serial.empty()) {
            EXPECT_EQ(t.columns[0].name, t.serial);
        }
    }
}

TEST(DbSchema, LookupsByNameAndId) {
    EXPECT_EQ(dbtbl_identify(""), 0);
    EXPECT_EQ(dbtbl_identify("Compver"), -1);
    EXPECT_EQ(dbtbl_identify("acckeys"), 8);
    EXPECT_EQ(dbtbl_name(4), "compver");
    EXPECT_EQ(dbtbl_name(9), "");
    EXPECT_EQ(dbidx_def(0), nullptr);
    EXPECT_EQ(dbidx_def(51), nullptr);
    EXPECT_EQ(dbidx_def("nope"), nullptr);
}

TEST(DbSchema, CreateStatements) {
    auto compver = dbtbl_create_text(4);
    ASSERT_TRUE(compver);
    EXPECT_EQ(dbtbl_def(4)->columns.size(), 37u);
    EXPECT_TRUE(
        compver->starts_with("create table compver (id serial(10001), status "
                             "varchar(16,6), "));
    EXPECT_TRUE(
        compver->ends_with(", acc_key_19 integer) extent size 512 next size 1024 lock mode row;"));
    EXPECT_EQ(*dbtbl_create_text(7, "release_new"),
              "create table release_new (id serial(10001), name varchar(250,250)) extent size "
              "512 next size 1024 lock mode row;");
    EXPECT_FALSE(dbtbl_create_text(0));
    EXPECT_EQ(dbidx_create_text(*dbidx_def("attrib_is_attr_of")),
              "create unique index attrib_is_attr_of on attrib (is_attr_of, name)");
    EXPECT_EQ(dbidx_create_text(*dbidx_def("bind_bsasm")),
              "create index bind_bsasm on bind (has_bound_bs, has_asm)");
    EXPECT_EQ(dbidx_drop_text(*dbidx_def(1)), "drop index attrib_id");
}
