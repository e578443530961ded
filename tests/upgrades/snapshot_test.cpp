// The snapshot that the dump reads: what another connection commits after
// it began is not seen, however the scan is spread over the tables.
#include <string>

#include "../dbutil/dbu_fixture.h"
#include "kestrion/backup_api.h"

namespace {

class SnapshotTest : public dbu_test::DbuTest {};

std::int64_t rows(std::string_view table) {
    std::int64_t n = 0;
    std::string err;
    EXPECT_TRUE(kst_snapshot_scan(
        table, {"name"},
        [&](const KstRow&) {
            ++n;
            return true;
        },
        &err))
        << err;
    return n;
}

TEST_F(SnapshotTest, LaterCommitsOfOthersAreNotSeen) {
    kst_test::Peer peer;
    EXPECT_EQ(peer.run("open proj1"), "0 0");
    open();
    std::string err;
    ASSERT_TRUE(kst_snapshot_begin(&err)) << err;
    // The answer of an insert ends with its new serial.
    EXPECT_EQ(peer.run("exec insert into attrib (name, modify_time, is_attr_of) values ('a', 1, "
                       "10001)"),
              "0 10001");
    EXPECT_EQ(peer.run("exec insert into relate (name, from_cv, to_cv, create_time) values ('s', "
                       "1, 2, 3)"),
              "0 0");
    EXPECT_EQ(rows("attrib"), 0);
    EXPECT_EQ(rows("relate"), 0);
    EXPECT_TRUE(kst_snapshot_has_table("compver"));
    EXPECT_FALSE(kst_snapshot_has_table("nosuch"));
    kst_snapshot_end();
    ASSERT_TRUE(kst_snapshot_begin(&err)) << err;
    EXPECT_EQ(rows("attrib"), 1);
    kst_snapshot_end();
}

}  // namespace
