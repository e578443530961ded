// The stand-alone database tools and the upgrade in a home set up and
// started by kiv_setup, on a database that kivdb created.
#include <gtest/gtest.h>

#include <string>

#include "systest.h"
#include "testkit.h"

namespace {

using testkit::has;

TEST(SystemDbtools, DumpUnloadCheckAndUpgradeANewDatabase) {
    systest::Home home;
    ASSERT_TRUE(home.ok());
    std::string db = home.scratch() + "/proj1";
    auto created = home.run({"bin/kivdb", "create", db});
    ASSERT_EQ(created.code, 0) << created.out << created.err;

    auto dump = home.run({"bin/dbutil/kivdb_dump_kst", "proj1"});
    ASSERT_EQ(dump.code, 0) << dump.err;
    EXPECT_TRUE(has(dump.out, "version 1.0\nplatform WINDOWS_NT\nschemaversion 0114\n"))
        << dump.out.substr(0, 200);
    EXPECT_TRUE(has(dump.out, "table compver\n"));
    // Progress and counts go to standard error, never into the dump.
    EXPECT_FALSE(has(dump.out, "records.")) << dump.out.substr(0, 200);

    // The compression helpers give the dump back byte for byte.
    auto zipped = home.run({"bin/util/kiv_zip", "-9"}, dump.out);
    ASSERT_EQ(zipped.code, 0) << zipped.err;
    auto unzipped = home.run({"bin/util/kiv_unzip"}, zipped.out);
    ASSERT_EQ(unzipped.code, 0) << unzipped.err;
    EXPECT_EQ(unzipped.out, dump.out);
    EXPECT_EQ(home.run({"bin/util/kiv_unzip"}, zipped.out.substr(0, zipped.out.size() / 2)).code,
              1);

    // The server's unload and load copy the database whole.
    std::string unload = home.scratch() + "/proj1.odp";
    ASSERT_EQ(home.run({"kestrion/bin/kdunload", "-t", unload, "proj1"}, "\n").code, 0);
    auto loaded = home.run({"kestrion/bin/kdload", "-t", unload, "proj3"}, "\n");
    ASSERT_EQ(loaded.code, 0) << loaded.err;
    EXPECT_EQ(home.run({"bin/dbutil/kivdb_dump_kst", "proj3"}).out, dump.out);

    auto check = home.run({"bin/dbutil/kivdb_refchk_kst", "proj1"});
    EXPECT_EQ(check.code, 0) << check.out << check.err;

    // A database at the product's schema: only the checks and the stamps.
    auto update = home.run({"bin/dbutil/kivdb_update", db});
    EXPECT_EQ(update.code, 0) << update.out << update.err;
    EXPECT_TRUE(has(update.err, "Schema is already updated to version '0114'.")) << update.err;
    EXPECT_TRUE(has(update.out, "Database schema update completed successfully.")) << update.out;

    // The upgrade module runs the update on each path, and refuses models.
    auto upgrade = [&](const std::string& args) {
        return home.run(
            {"bin/kiv_tqi", "-l", home.file("lib/upgrade.a"), "upgrade", "start_upgrade", args});
    };
    auto upgraded = upgrade("/w " + db);
    EXPECT_EQ(upgraded.code, 0) << upgraded.out << upgraded.err;
    EXPECT_TRUE(has(upgraded.out, "Database schema update completed successfully."));
    auto model = upgrade("/m base " + db);
    EXPECT_EQ(model.code, 1);
    EXPECT_TRUE(has(model.err, "no model file format")) << model.err;
    EXPECT_EQ(upgrade(home.scratch() + "/missing " + db).code, 1);
    // A quoted path keeps its blank: the update runs on that path, not on
    // the words it would fall into.
    auto blank = upgrade("\"" + home.scratch() + "/no such\" " + db);
    EXPECT_EQ(blank.code, 1);
    EXPECT_TRUE(has(blank.out, "Upgrading database " + home.scratch() + "/no such\n")) << blank.out;
}

}  // namespace
