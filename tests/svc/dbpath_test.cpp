// Database info files and the server addresses kept on the router.
#include "svc/dbpath.h"

#include <sys/stat.h>
#include <unistd.h>

#include "crfc/rfcaddr.h"
#include "emi/console.h"
#include "svc_testkit.h"

namespace {

struct DbPathCase {
    const char* info;
    std::optional<std::string> expected;
};

}  // namespace

TEST(DbPath, ValueOfTheInfoFile) {
    const DbPathCase cases[] = {
        {"DBPATH=D:/dbs/one/db\n", "D:/dbs/one"},
        {"DBPATH=/db\n", "/db"},  // not longer than "/db": kept
        {"DBPATH=/srv/dbs/one\n", "/srv/dbs/one"},
        {"DBPATH=\n", ""},
        {"DBPATH = value\n", std::nullopt},
        // A path holds blanks: the value is the rest of its line.
        {"NAME=x\tDBPATHX=/a\r\n  DBPATH=/srv/my dbs/two/db\r\nNEXT=1\n", "/srv/my dbs/two"},
        {"DBPATH= /lead\n", " /lead"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        testkit::TempDir db;
        testkit::write_file(db.sub("DBINFO"), c.info);
        EXPECT_EQ(dbutils_GetDbPath(db.path()), c.expected) << c.info;
    }
}

TEST(DbPath, InfoFileOfTheDbFolderComesFirst) {
    testkit::TempDir db;
    EXPECT_EQ(dbutils_GetDbPath(db.path()), std::nullopt);
    testkit::write_file(db.sub("DBINFO"), "DBPATH=/outer\n");
    EXPECT_EQ(dbutils_GetDbPath(db.path()), "/outer");
    mkdir(db.sub("db").c_str(), 0700);
    testkit::write_file(db.sub("db/DBINFO"), "DBPATH=/inner/db\n");
    EXPECT_EQ(dbutils_GetDbPath(db.path()), "/inner");
}

TEST(DbPath, UnreadableInfoFileWarns) {
    if (geteuid() == 0) GTEST_SKIP() << "the superuser reads every file";
    testkit::TempDir db;
    testkit::write_file(db.sub("DBINFO"), "DBPATH=/x\n");
    chmod(db.sub("DBINFO").c_str(), 0);
    testkit::CaptureFd err(2);
    EXPECT_EQ(dbutils_GetDbPath(db.path()), std::nullopt);
    EXPECT_EQ(err.finish(),
              "WARNING:  Cannot open database info file:  " + db.sub("DBINFO") + "\n");
}

TEST(DbPath, ServerPostsOnTheRouter) {
    svctest::router();
    EXPECT_EQ(dbutils_GetServer("/srv/db1"), std::nullopt);
    ASSERT_TRUE(dbutils_SetServer("/srv/db1", "https://web:8443"));
    EXPECT_EQ(posts_get_message("Braidwell Server for /srv/db1", 3), "https://web:8443");
    EXPECT_EQ(dbutils_GetServer("/srv/db1"), "https://web:8443");
    EXPECT_EQ(dbutils_GetServer("/srv/db2"), std::nullopt);

    // An empty address counts as none.
    ASSERT_TRUE(dbutils_SetServer("/srv/db2", ""));
    EXPECT_EQ(dbutils_GetServer("/srv/db2"), std::nullopt);

    EXPECT_TRUE(dbutils_RemoveServer("/srv/db1"));
    EXPECT_FALSE(dbutils_RemoveServer("/srv/db1"));
    EXPECT_EQ(dbutils_GetServer("/srv/db1"), std::nullopt);

    // Paths of 512 characters or more have no post.
    std::string longest(511, 'p'), too_long(512, 'p');
    EXPECT_TRUE(dbutils_SetServer(longest, "a"));
    EXPECT_EQ(dbutils_GetServer(longest), "a");
    EXPECT_FALSE(dbutils_SetServer(too_long, "a"));
    EXPECT_EQ(dbutils_GetServer(too_long), std::nullopt);
    EXPECT_FALSE(dbutils_RemoveServer(too_long));
}

TEST(DbPath, DefaultServerWithoutTheProtocolHelper) {
    svctest::router();
    EXPECT_EQ(dbutils_GetDefaultServerPort(), 8443);
    EXPECT_FALSE(Router_IsConnected());  // connected for the call only

    static std::string said;
    said.clear();
    auto old = message_set_output([](const char* text, int) { said += text; });
    EXPECT_EQ(dbutils_GetDefaultServer(), "http://" + Rfc_host_name() + ":8443");
    message_set_output(old);
    EXPECT_NE(said.find("The server protocol helper is not installed\n"), std::string::npos);
}

TEST(DbPath, NoPortWithoutARouter) {
    testkit::TempDir home;
    testkit::ScopedEnv env("KIV_HOME", home.path().c_str());
    testkit::CaptureFd out(1);
    EXPECT_EQ(dbutils_GetDefaultServerPort(), -1);
    EXPECT_EQ(dbutils_GetDefaultServer(), std::nullopt);
}
