#include "tqc/image/methods.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>

#include "tqc/image/inst.h"
#include "tqc/value/dval.h"

namespace {

TEST(MethodTable, HoldsEveryMethodOnceByReceiverNameAndIndex) {
    auto table = meth_table();
    EXPECT_EQ(table.size(), 271u);
    std::map<int, int> per_family;
    std::set<std::pair<int, std::string>> names;
    std::set<std::tuple<int, int, int>> indexes;
    for (const TINST_METH& m : table) {
        SCOPED_TRACE(m.name);
        ++per_family[m.family];
        EXPECT_TRUE(names.emplace(m.receiver, m.name).second);
        EXPECT_TRUE(indexes.emplace(m.receiver, m.family, m.index).second);
        for (int i = 0; i < meth_param_count(m); ++i) {
            EXPECT_EQ(m.params[i].name, std::string(1, static_cast<char>('a' + i)));
            // Derived types leave the base type at void.
            if (m.params[i].modifier != MM_BASE && m.params[i].modifier != MM_ARRAY) {
                EXPECT_EQ(m.params[i].basetype, BT_VOID);
            }
        }
    }
    std::map<int, int> expected = {{OP_STRING, 17}, {OP_ARRAY, 13}, {OP_TABLE, 9},  {OP_BINARY, 4},
                                   {OP_FLOAT, 10},  {OP_INIT, 16},  {OP_2ASC, 17},  {OP_GENERIC, 1},
                                   {OP_PUSH, 2},    {OP_CV, 98},    {OP_BSITE, 32}, {OP_PROD, 25},
                                   {OP_COLL, 10},   {OP_CONN, 9},   {OP_PROC, 8}};
    EXPECT_EQ(per_family, expected);
}

// With its family opcode (or the procedure form of it) an index names exactly
// one method, so a trace that passes the instruction's opcode names the method
// that ran: init and to_ascii share index 33 on every receiver.
TEST(MethodTable, IndexAndFamilyFindTheMethod) {
    for (const TINST_METH& m : meth_table()) {
        SCOPED_TRACE(m.name);
        EXPECT_EQ(meth_find_index(m.receiver, m.index, m.family), &m);
        EXPECT_EQ(meth_find_index(m.receiver, m.index, meth_proc_family(m.family)), &m);
    }
    EXPECT_EQ(meth_find_index(BT_STRING, 33, OP_STRING), nullptr);
}

TEST(MethodTable, LookupGivesSignatures) {
    const TINST_METH* substr = meth_lookup(BT_STRING, "substr");
    ASSERT_NE(substr, nullptr);
    EXPECT_EQ(substr->index, 1);
    EXPECT_EQ(substr->family, OP_STRING);
    EXPECT_EQ(meth_param_count(*substr), 2);
    EXPECT_EQ(substr->params[0].basetype, BT_INTEGER);
    EXPECT_EQ(substr->result_basetype, BT_STRING);

    const TINST_METH* push = meth_lookup(BT_ARRAY, "push");
    ASSERT_NE(push, nullptr);
    EXPECT_EQ(push->lvalue, 1);
    EXPECT_EQ(push->params[0].modifier, MM_ELEM);

    const TINST_METH* keys = meth_lookup(BT_TABLE, "keys");
    ASSERT_NE(keys, nullptr);
    EXPECT_EQ(keys->result_modifier, MM_KEY_ARRAY);

    const TINST_METH* derive = meth_lookup(BT_CV, "derive");
    ASSERT_NE(derive, nullptr);
    EXPECT_EQ(derive->index, 65);
    EXPECT_EQ(derive->lvalue, 1);
    EXPECT_EQ(meth_param_count(*derive), 7);
    EXPECT_EQ(derive->params[6].basetype, BT_BOOLEAN);
    EXPECT_EQ(derive->result_basetype, BT_BOOLEAN);

    const TINST_METH* children = meth_lookup(BT_CV, "children");
    ASSERT_NE(children, nullptr);
    EXPECT_EQ(children->result_modifier, MM_ARRAY);
    EXPECT_EQ(children->result_basetype, BT_CV);

    EXPECT_EQ(meth_lookup(BT_STRING, "push"), nullptr);
    EXPECT_EQ(meth_lookup(BT_COMP, "init"), nullptr);  // composites have no init
    EXPECT_NE(meth_lookup(BT_COMP, "to_ascii"), nullptr);
    EXPECT_STREQ(meth_find_index(BT_BSITE, 204)->name, "rebind_async");
    EXPECT_EQ(meth_find_index(BT_BSITE, 205), nullptr);
    EXPECT_STREQ(meth_find_index(BT_STRING, 33, OP_2ASC)->name, "to_ascii");
    EXPECT_STREQ(meth_find_index(BT_STRING, 33, OP_INIT)->name, "init");
    EXPECT_STREQ(meth_find_index(BT_STRING, 4, OP_PSTRING)->name, "chop");
    EXPECT_EQ(meth_proc_family(OP_STRING), OP_PSTRING);
    EXPECT_EQ(meth_proc_family(OP_BINARY), OP_PBINARY);
    EXPECT_EQ(meth_proc_family(OP_CV), OP_CV);
    EXPECT_STREQ(meth_type_name(BT_CV), "compver");
    EXPECT_EQ(meth_type_name(BT_STRING), nullptr);
}

}  // namespace
