// The two loaders, each run for real: the product's dump loaded plain and
// through the compressor, the server's unload file through kdload, and the
// failures that must leave the target as it was.
#include "dbutil/kstdbload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/interrupt.h"
#include "dbu_fixture.h"
#include "dbutil/kstrenv.h"
#include "kestrion/server.h"
#include "platform/process.h"

namespace dbu_test {
namespace {

class DbuLoad : public DbuTest {
protected:
    void SetUp() override {
        DbuTest::SetUp();
        Interrupt_clear_flag();
        for (const char* dir : {"bin", "bin/dbutil", "bin/util", "kestrion/bin"})
            mkdir(home.sub(dir).c_str(), 0700);
        link("bin/dbutil/kivdb_dump_kst", TOOL_KIVDB_DUMP_KST);
        link("bin/dbutil/kivdb_load_kst", TOOL_KIVDB_LOAD_KST);
        link("bin/util/kiv_zip", TOOL_KIV_ZIP);
        link("bin/util/kiv_unzip", TOOL_KIV_UNZIP);
        link("kestrion/bin/kdunload", TOOL_KDUNLOAD);
        link("kestrion/bin/kdload", TOOL_KDLOAD);
        std::string err;
        ASSERT_TRUE(kst::server_add_dbspace("tsrv", {"kiv", "", 0, false}, &err)) << err;
        // The installation record that the server's tools take their
        // environment from.
        auto server = SrvUtil_GetServerName();
        ASSERT_TRUE(server);
        std::string key = "SOFTWARE\\KESTRION\\Kestline\\" + *server + "\\Environment";
        for (std::size_t i = key.find('\\');; i = key.find('\\', i + 1)) {
            ASSERT_TRUE(
                Registry_Create("", HKEY_LOCAL_MACHINE, key.substr(0, i), KEY_ALL_ACCESS, nullptr));
            if (i == std::string::npos) break;
        }
        for (const char* name : {"KESTRIONDIR", "KDCONFIG", "KESTRIONKDHOSTS", "REGMACHINE"})
            ASSERT_TRUE(Registry_Write("", HKEY_LOCAL_MACHINE, key, name, REG_SZ, ""));
        ASSERT_TRUE(Registry_Write("", HKEY_LOCAL_MACHINE, key, "KESTRIONSERVER", REG_SZ, "tsrv"));
        // A row of the source that a load must carry over.
        open();
        ASSERT_TRUE(dbu_set_control(7, "carried"));
        ASSERT_TRUE(dbu_close());
    }
    void TearDown() override {
        Interrupt_clear_flag();
        DbuTest::TearDown();
    }

    void link(const char* name, const char* target) {
        ASSERT_EQ(symlink(target, home.sub(name).c_str()), 0) << name;
    }
    // Runs a program of the home with standard input and output on files.
    int run(std::vector<std::string> argv, const std::string& in, const std::string& out) {
        Fd i(in.empty() ? -1 : ::open(in.c_str(), O_RDONLY | O_CLOEXEC));
        Fd o(out.empty() ? -1 : plat_open_output(out.c_str(), false));
        argv[0] = home.sub(argv[0]);
        auto status = plat_run(argv, {i.get(), o.get(), -1});
        return status ? *status : -1;
    }
    // The dump of proj1, plain or compressed.
    std::string dump(bool compressed) {
        std::string file = home.sub("proj1.dmp");
        EXPECT_EQ(run({"bin/dbutil/kivdb_dump_kst", "proj1@tsrv"}, "", file), 0);
        if (!compressed) return file;
        EXPECT_EQ(run({"bin/util/kiv_zip"}, file, file + ".Z"), 0);
        return file + ".Z";
    }
    // An empty database for a load, as a creation leaves it.
    std::string empty_target(const char* name) {
        EXPECT_TRUE(sqlrt_exec_immediate(std::string("create database ") + name + " with log"))
            << status_text();
        EXPECT_TRUE(sqlrt_close_database());
        return home.sub(name);
    }
    static std::string control(const char* db, int row) {
        EXPECT_TRUE(dbu_open_db(db, DBU_SHARED)) << status_text();
        auto text = dbu_get_control(row);
        EXPECT_TRUE(dbu_close());
        return text.value_or("<none>");
    }
    static bool has_indexes(const char* db) {
        EXPECT_TRUE(dbu_open_db(db, DBU_SHARED)) << status_text();
        bool some = dbu_fetch_long_val("select count(*) from sysindices") > 0;
        EXPECT_TRUE(dbu_close());
        return some;
    }
};

TEST_F(DbuLoad, LoadsPlainAndCompressedDumps) {
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed" : "plain");
        const char* db = compressed ? "proj2z" : "proj2";
        std::string source = dump(compressed), target = empty_target(db);
        testkit::CaptureFd out(1);
        bool ok = Kstdbut_load(target, "tsrv", source, compressed);
        std::string text = out.finish();
        ASSERT_TRUE(ok) << text;
        EXPECT_NE(text.find("Loading database.\n"), std::string::npos) << text;
        std::string name = std::string(db) + "@tsrv";
        EXPECT_EQ(control(name.c_str(), 7), "carried");
        EXPECT_TRUE(has_indexes(name.c_str()));
    }
}

TEST_F(DbuLoad, FailedLoadsLeaveTheTargetUnloaded) {
    std::string whole = dump(false), cut = home.sub("cut.dmp");
    std::string text = testkit::read_file(whole);
    testkit::write_file(cut, text.substr(0, text.size() / 2));
    std::string target = empty_target("proj2");
    struct Case {
        const char* what;
        std::string source;
        bool interrupted;
        const char* says;
    } cases[] = {
        {"cut dump", cut, false, "Cannot load database.\n"},
        {"missing dump", home.sub("none.dmp"), false, "Cannot load database.\n"},
        {"interrupted", whole, true, "Database load canceled.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.interrupted) Interrupt_set_flag();
        testkit::CaptureFd out(1), err(2);
        EXPECT_FALSE(Kstdbut_load(target, "tsrv", c.source, false));
        std::string said = out.finish() + err.finish();
        Interrupt_clear_flag();
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        EXPECT_EQ(control("proj2@tsrv", 7), "<none>");
    }
}

TEST_F(DbuLoad, KdloadFillsTheDatabaseAndRecordsItsPath) {
    std::string tape = home.sub("proj1.odp");
    ASSERT_EQ(run({"kestrion/bin/kdunload", "-t", tape, "proj1"}, "", ""), 0);
    std::string target = home.sub("proj3");
    ASSERT_TRUE(Kstdbut_kdload(target, "tsrv", tape, ""));
    EXPECT_EQ(control("proj3@tsrv", 7), "carried");
    EXPECT_EQ(control("proj3@tsrv", 2), target);

    // A file that is no unload: the tool's outputs are shown and no
    // database stays behind.
    std::string junk = home.sub("junk.odp");
    testkit::write_file(junk, "not an unload\n");
    testkit::CaptureFd out(1), err(2);
    EXPECT_FALSE(Kstdbut_kdload(home.sub("proj4"), "tsrv", junk, ""));
    std::string said = out.finish() + err.finish();
    EXPECT_NE(said.find("*** \"stderr: ***"), std::string::npos) << said;
    EXPECT_NE(said.find("Cannot load database.\n"), std::string::npos) << said;
    EXPECT_FALSE(dbu_open_quiet("proj4@tsrv", DBU_SHARED));
}

}  // namespace
}  // namespace dbu_test
