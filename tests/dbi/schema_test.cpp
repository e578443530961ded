// The schema made from the tables, on a real database.
#include "dbi/dbad.h"
#include "dbi_fixture.h"

using namespace dbi_test;

TEST_F(DbiTest, SchemaIsCreatedAndItsUniqueIndexesHold) {
    // The fixture created all eight tables and fifty indexes.
    EXPECT_FALSE(sqlrt_exec_immediate(dbidx_create_text(*dbidx_def("cv_status"))));
    EXPECT_EQ(sqlrt_status().sqlcode, SQLE_INDEX_EXISTS);

    ASSERT_TRUE(sqlrt_exec_immediate(
        "insert into attrib ( name , is_attr_of ) values ( 'color' , 10001 )"));
    EXPECT_FALSE(sqlrt_exec_immediate(
        "insert into attrib ( name , is_attr_of ) values ( 'color' , 10001 )"));
    EXPECT_TRUE(dbad_dup_error());
    dbad_fatalerr("test_insert");
    EXPECT_EQ(emi_top(0), MSG_DBS_DUPLICATE_KEY);
    // Serial columns start at 10001.
    EXPECT_EQ(count("select min ( id ) from attrib"), 10001);
}
