// kivdb and its tools in a home set up and started by kiv_setup, on the
// home's default server and its dbspace "kiv".
#include <gtest/gtest.h>

#include <string>

#include "systest.h"
#include "testkit.h"

namespace {

using testkit::has;

TEST(SystemKivdb, DatabaseLifeCycle) {
    systest::Home home;
    ASSERT_TRUE(home.ok());
    std::string db = home.scratch() + "/proj1";
    auto created = home.run({"bin/kivdb", "create", db});
    ASSERT_EQ(created.code, 0) << created.out << created.err;
    EXPECT_TRUE(has(created.out, "Database create succeeded."));

    auto info = home.run({"bin/kivdb", "info", db});
    EXPECT_EQ(info.code, 0) << info.err;
    for (const char* line : {"VERSION = 1.0\n", "DATABASE = kestrion\n", "SCHEMA = 0114\n",
                             "ACTIVE = NO (database is inactive)\n", "PROTECT = unprotected\n"})
        EXPECT_TRUE(has(info.out, line)) << line << info.out;
    EXPECT_TRUE(has(info.out, "DBPATH = " + db + "\n"));

    struct Step {
        const char* command;
        const char* out;
    } steps[] = {{"protect", " successfully protected"},
                 {"unprotect", " successfully unprotected"},
                 {"refresh", " successfully refreshed"}};
    for (const auto& s : steps) {
        auto r = home.run({"bin/kivdb", s.command, db});
        EXPECT_EQ(r.code, 0) << s.command << r.err;
        EXPECT_TRUE(has(r.out, db + s.out)) << r.out;
    }

    // No engine serves the database: the shutdown has nothing to wait for
    // and leaves the database protected.
    auto down = home.run({"bin/kivdb", "shutdown", db});
    EXPECT_EQ(down.code, 0) << down.out << down.err;
    EXPECT_TRUE(has(down.out, "database " + db + " is now inactive.\n")) << down.out;
    EXPECT_EQ(home.run({"bin/kivdb", "info", db, "/k", "protect"}).out, "protected\n");
    ASSERT_EQ(home.run({"bin/kivdb", "unprotect", db}).code, 0);

    auto names = home.run({"bin/dbutil/kivdb_names_kst", "-l"});
    EXPECT_EQ(names.code, 0) << names.err;
    EXPECT_TRUE(has(names.out, "proj1")) << names.out;
    EXPECT_TRUE(has(names.out, db)) << names.out;
    EXPECT_EQ(home.run({"bin/dbutil/kivdb_names_kst", "-c"}).code, 0);

    auto table =
        home.run({"bin/dbutil/kivdb_table_kst", "proj1", "-repair", "-v", "-table", "compver"});
    EXPECT_EQ(table.code, 0) << table.out << table.err;

    auto deleted = home.run({"bin/kivdb", "delete", db, "/y"});
    EXPECT_EQ(deleted.code, 0) << deleted.out << deleted.err;
    EXPECT_FALSE(has(home.run({"bin/dbutil/kivdb_names_kst"}).out, "proj1"));

    // drop removes a server database whose directory is gone.
    ASSERT_EQ(home.run({"bin/kivdb", "create", db}).code, 0);
    auto dropped = home.run({"bin/kivdb", "drop", "proj1", "/y"});
    EXPECT_EQ(dropped.code, 0) << dropped.out << dropped.err;
    EXPECT_FALSE(has(home.run({"bin/dbutil/kivdb_names_kst"}).out, "proj1"));
}

// A database whose path holds a blank, deleted or dropped under another
// spelling of its path: it leaves the active database list whole, and the
// entry of the database whose path is its path's first word stays.
TEST(SystemKivdb, DeleteAndDropUnlistAPathWithABlank) {
    systest::Home home;
    ASSERT_TRUE(home.ok());
    std::string dir = home.scratch() + "/my dbs", db = dir + "/proj1";
    std::string other = home.scratch() + "/my";
    ASSERT_EQ(home.run({"/bin/mkdir", "-p", dir}).code, 0);
    auto url = [&](const std::string& path) {
        auto r = home.run({"bin/kivdb", "info", path, "/k", "server_url"});
        return r.code == 0 ? r.out : std::string();
    };
    auto set_url = [&](const std::string& path, const char* value) {
        auto r = home.run({"bin/kivdb", "info", path, "/k", "server_url", "/v", value});
        EXPECT_EQ(r.code, 0) << r.out << r.err;
    };
    struct Case {
        const char* what;
        std::vector<std::string> argv;
    } cases[] = {
        {"delete", {"bin/kivdb", "delete", dir + "//proj1", "/y"}},
        {"drop",
         {"/bin/sh", "-c", "cd \"$0\" && \"$1\" drop proj1 /y", dir, home.file("bin/kivdb")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto created = home.run({"bin/kivdb", "create", db});
        ASSERT_EQ(created.code, 0) << created.out << created.err;
        set_url(db, "http://host1:8001");
        set_url(other, "http://host2:8002");
        ASSERT_EQ(url(db), "http://host1:8001\n");
        auto r = home.run(c.argv);
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(url(db), "") << "the database is still listed";
        EXPECT_EQ(url(other), "http://host2:8002\n") << "another database was unlisted";
        home.run({"/bin/rm", "-rf", db});
    }
}

}  // namespace
