// kivsrv's commands on a real server: create, status, archive, restore,
// modify, expand and delete.
#include <ctime>
#include <filesystem>
#include <sstream>

#include "kestrion/server.h"
#include "kestrion/sqlrt.h"
#include "kivsrv/srvparam.h"
#include "srv_fixture.h"

using namespace srv_test;

namespace {

// Runs statements on the home's server from this process.
class Sql {
public:
    // scope_ is set up before the constructor's body runs, so the reset already happens inside the
    // home.
    explicit Sql(const SrvHome& h) : scope_(h) { sqlrt_reset(); }
    // This body runs before scope_ is destroyed, so the runtime is reset while the home still
    // applies. Tests put an Sql object in a block of its own to have this done before the next
    // command runs.
    ~Sql() { sqlrt_reset(); }
    bool exec(const std::string& s) { return sqlrt_exec_immediate(s); }
    // Returns -1 when the select fails, which no real count can be, so an error never passes for
    // an empty table.
    std::int64_t count(const std::string& table) {
        std::int64_t n = -1;
        if (!sqlrt_select_into("select count(*) from " + table, {}, {SqlOut(n)})) return -1;
        return n;
    }

private:
    SrvHome::Scope scope_;
};

// Lists the plain files at any depth. Directories are walked but not listed, so a tree of empty
// folders gives an empty list. The error_code forms do not throw: a missing directory gives an
// empty list as well, and an error on the way ends the walk with what was found so far.
std::vector<std::string> files_below(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (!it->is_directory()) out.push_back(it->path().string());
    return out;
}

}  // namespace

TEST(Flow, CreateArchiveRestoreGivesTheOldRowsBack) {
    SrvHome h;
    ASSERT_TRUE(h.create());
    std::string cfg = testkit::read_file(h.kdconfig());
    EXPECT_NE(cfg.find("DBSPACETEMP   temp"), std::string::npos);
    // 44 connections for the 40 users reported below, four more than the users.
    EXPECT_NE(cfg.find("NETTYPE soctcp,1,44,NET"), std::string::npos);

    // The database list needs the product's administrator: the logs suffice.
    Result st = h.run({"kivsrv", "status", "/l"});
    EXPECT_EQ(st.code, 0) << st.out;
    EXPECT_TRUE(has(st, "state:                 online mode")) << st.out;
    EXPECT_TRUE(has(st, "maximum users allowed: 40")) << st.out;
    EXPECT_TRUE(has(st, "number of free logs:  7")) << st.out;  // 8 logs, one current

    {
        Sql sql(h);
        ASSERT_TRUE(sql.exec("create database proj1 in kiv"));
        // The database just created is the current one, so the table goes into proj1.
        ASSERT_TRUE(sql.exec("create table t (a integer)"));
        ASSERT_TRUE(sql.exec("insert into t values (1)"));
    }
    std::string arch = h.sub("arch");
    std::filesystem::create_directory(arch);
    // Given a directory, the command chooses the file name itself, so the test has to look for it.
    Result a = h.run({"kivsrv", "archive", "/l", "0", "/d", arch, "/y"});
    ASSERT_EQ(a.code, 0) << a.out;
    auto archives = files_below(arch);
    ASSERT_EQ(archives.size(), 1u);
    // It holds every database: only its owner may read it.
    EXPECT_EQ(std::filesystem::status(archives[0]).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The archive device names the directory's TAPE now, not the archive:
    // the server's tool run by hand leaves the archive as it is.
    EXPECT_EQ(KstrInfo_GetParam(h.kdconfig(), "TAPEDEV"), arch + "/TAPE");
    // The directory is kept here as the place for later archives, apart from TAPEDEV, which the
    // server's own tool writes to.
    EXPECT_EQ(KstrInfo_GetParam(h.kdconfig(), "ARCHIVEDEV"), arch);
    // Kept to compare after the tool has run by hand.
    const std::string archived = testkit::read_file(archives[0]);
    Result by_hand = h.run({"kdtape", "-s"});
    EXPECT_EQ(by_hand.code, 0) << by_hand.out;
    EXPECT_TRUE(std::filesystem::exists(arch + "/TAPE"));
    // A plain EXPECT_TRUE keeps the contents of a whole archive out of the failure message.
    EXPECT_TRUE(testkit::read_file(archives[0]) == archived);
    {
        Sql sql(h);
        ASSERT_TRUE(sqlrt_open_database("proj1"));
        // This row and proj2 come after the archive was taken, so the restore has to make both
        // disappear.
        ASSERT_TRUE(sql.exec("insert into t values (2)"));
        EXPECT_EQ(sql.count("t"), 2);
        ASSERT_TRUE(sql.exec("create database proj2 in kiv"));
    }
    // A plain restore needs the server off-line.
    EXPECT_EQ(h.run({"kivsrv", "restore", "/d", archives[0], "/y"}).code, 1);
    ASSERT_EQ(h.run({"kivsrv", "offline", "/y"}).code, 0);
    Result r = h.run({"kivsrv", "restore", "/d", archives[0], "/y"});
    ASSERT_EQ(r.code, 0) << r.out;
    // The checks below need a running server again.
    ASSERT_EQ(h.run({"kivsrv", "online", "/y"}).code, 0);
    Sql sql(h);
    ASSERT_TRUE(sqlrt_open_database("proj1"));
    // Only the row from before the archive: 2 here would mean that the restore changed nothing.
    EXPECT_EQ(sql.count("t"), 1);
    EXPECT_FALSE(kst::db_find_file(h.server(), "proj2"));
}

TEST(Flow, ACutArchiveFailsAndChangesNothing) {
    SrvHome h;
    ASSERT_TRUE(h.create());
    {
        Sql sql(h);
        ASSERT_TRUE(sql.exec("create database proj1 in kiv"));
        ASSERT_TRUE(sql.exec("create table t (a integer)"));
        ASSERT_TRUE(sql.exec("insert into t values (1)"));
    }
    std::string arch = h.sub("full.arc");
    // The file has to exist beforehand, since an archive to a missing path is refused.
    testkit::write_file(arch, "");
    ASSERT_EQ(h.run({"kivsrv", "archive", "/l", "0", "/d", arch, "/y"}).code, 0);
    std::string text = testkit::read_file(arch);
    std::string cut = h.sub("cut.arc");
    // The first half keeps a proper beginning, so the damage lies in the missing end and not in a
    // wrong kind of file.
    testkit::write_file(cut, text.substr(0, text.size() / 2));
    {
        Sql sql(h);
        ASSERT_TRUE(sqlrt_open_database("proj1"));
        // Tells the outcomes apart: a restore that went through would leave one row, an untouched
        // server has two.
        ASSERT_TRUE(sql.exec("insert into t values (2)"));
    }
    ASSERT_EQ(h.run({"kivsrv", "offline", "/y"}).code, 0);
    Result r = h.run({"kivsrv", "restore", "/d", cut, "/y"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has(r, "damaged or incomplete")) << r.out;
    // The server must also start again, which shows that the failed restore did not leave it half
    // replaced.
    ASSERT_EQ(h.run({"kivsrv", "online", "/y"}).code, 0);
    Sql sql(h);
    ASSERT_TRUE(sqlrt_open_database("proj1"));
    EXPECT_EQ(sql.count("t"), 2);
}

TEST(Flow, DeleteLeavesNoFile) {
    SrvHome h;
    // Chunk paths other than the root's may hold blanks.
    std::string dir = h.sub("chunks"), spaced = h.sub("chunks/with blank");
    std::string file = h.sub("settings");
    // Names only two of the chunk paths. The test makes neither folder itself; the creation has to
    // do so.
    testkit::write_file(
        file, "ROOT_CHUNK_PATH " + dir + "/rootdbs.000\nKIV_CHUNK_PATH " + spaced + "/kiv.000\n");
    Result made = h.run({"kivsrv", "create", "/f", file, "/y"});
    ASSERT_EQ(made.code, 0) << made.out;
    // The path was kept whole up to the end of its line, blank included.
    ASSERT_TRUE(std::filesystem::exists(spaced + "/kiv.000"));
    // The end of input never agrees.
    Result no = h.run({"kivsrv", "delete"});
    EXPECT_EQ(no.code, 1) << no.out;
    // The declined delete exits with 1 and has removed nothing.
    EXPECT_FALSE(files_below(h.sub("chunks")).empty());
    Result r = h.run({"kivsrv", "delete", "/y"});
    ASSERT_EQ(r.code, 0) << r.out;
    // Passes both when the folders are gone and when they are left empty; what counts is that no
    // chunk or database file remains.
    EXPECT_TRUE(files_below(h.sub("chunks")).empty());
    EXPECT_FALSE(std::filesystem::exists(h.kdconfig()));
    // server_dir is worked out in this process and so has to run in the scope of this home.
    SrvHome::Scope scope(h);
    EXPECT_FALSE(std::filesystem::exists(kst::server_dir(h.server())));
    EXPECT_EQ(h.run({"kivsrv", "status"}).code, 1);
}

TEST(Flow, ExpandAddsAChunkButNeverReusesOne) {
    SrvHome h;
    ASSERT_TRUE(h.create());
    std::string more = h.sub("more");
    std::filesystem::create_directory(more);
    // "/p" names a directory here, so the command makes up the file name: kiv.002, since kiv.000
    // is already a name in use for that dbspace's chunks.
    Result r = h.run({"kivsrv", "expand", "/size", "2048", "/p", more, "/y"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(std::filesystem::exists(more + "/kiv.002"));
    {
        SrvHome::Scope scope(h);
        // The size is in KB: the first chunk's 81920 and the 2048 just added make 83968.
        EXPECT_EQ(kst::server_dbspace(h.server(), "kiv")->size_kb, 81920 + 2048);
    }
    // A live chunk, of this dbspace or another, is refused and kept.
    for (const std::string& chunk : {more + "/kiv.002", h.sub("chunks/rootdbs.000")}) {
        // Now "/p" is a full file name. The first belongs to the dbspace being expanded, the
        // second to another one.
        Result again = h.run({"kivsrv", "expand", "/size", "2048", "/p", chunk, "/y"});
        EXPECT_EQ(again.code, 1) << again.out;
        EXPECT_TRUE(has(again, "is a chunk of the")) << again.out;
        // The refusal must not clean up the file it was pointed at, since the running server uses
        // it.
        EXPECT_TRUE(std::filesystem::exists(chunk));
    }
    // The directory was good enough for the first expand, so what differs here is the dbspace's
    // name.
    EXPECT_EQ(h.run({"kivsrv", "expand", "/size", "2048", "/p", more, "/d", "nosuch", "/y"}).code,
              1);
}

TEST(Flow, ModesAndModify) {
    SrvHome h;
    ASSERT_TRUE(h.create());
    // Without /y the end of input means no, whatever the default.
    EXPECT_EQ(h.run({"kivsrv", "offline"}).code, 1);
    // Asks the server's own tool, so the result does not rest on what kivsrv says about itself.
    EXPECT_TRUE(has(h.run({"kdstat", "-"}), "On-Line"));
    // The blank in front of the answer is skipped.
    ASSERT_EQ(h.run({"kivsrv", "quiescent"}, " y\n").code, 0);
    EXPECT_TRUE(has(h.run({"kdstat", "-"}), "Quiescent"));
    // Users change only off-line.
    EXPECT_EQ(h.run({"kivsrv", "modify", "/u", "100", "/y"}).code, 1);
    // Needed for both the report and the change of users below.
    ASSERT_EQ(h.run({"kivsrv", "offline", "/y"}).code, 0);
    // Off-line, the report leaves out what needs the running server.
    Result off = h.run({"kivsrv", "status", "/a"});
    EXPECT_EQ(off.code, 0) << off.out;
    EXPECT_TRUE(has(off, "state:                 offline mode")) << off.out;
    // The total comes from the configuration and can be told without the server, unlike the number
    // of free logs.
    EXPECT_TRUE(has(off, "total number of logs: 8")) << off.out;
    EXPECT_FALSE(has(off, "number of users:")) << off.out;
    EXPECT_FALSE(has(off, "number of free logs:")) << off.out;
    Result m = h.run({"kivsrv", "modify", "/u", "100", "/y"});
    ASSERT_EQ(m.code, 0) << m.out;
    std::string cfg = testkit::read_file(h.kdconfig());
    // Follows the same rule as at creation: 100 users and four more make 104, as 40 made 44. The
    // line is written anew with three blanks after the name, so the search text differs from the
    // one for a fresh configuration.
    EXPECT_NE(cfg.find("NETTYPE   soctcp,1,104,NET"), std::string::npos);
    // The locks and the tablespaces below are worked out again from the new number of users,
    // although the command named only the users.
    EXPECT_NE(cfg.find("LOCKS   154000"), std::string::npos);
    EXPECT_NE(cfg.find("TBLSPACES   1560"), std::string::npos);
    // A value with a blank is refused for this parameter, and so is NUL for TAPEDEV on the next
    // line. The plain path after them is accepted, so the parameter itself can be changed.
    EXPECT_EQ(h.run({"kivsrv", "modify", "/p", "LTAPEDEV", "/v", "/x y", "/y"}).code, 1);
    EXPECT_EQ(h.run({"kivsrv", "modify", "/p", "TAPEDEV", "/v", "NUL", "/y"}).code, 1);
    ASSERT_EQ(h.run({"kivsrv", "modify", "/p", "LTAPEDEV", "/v", "/tapes", "/y"}).code, 0);
    EXPECT_NE(testkit::read_file(h.kdconfig()).find("LTAPEDEV   /tapes"), std::string::npos);
    ASSERT_EQ(h.run({"kivsrv", "online", "/y"}).code, 0);
    // The new limit shows in the report once the server has been started with it.
    EXPECT_TRUE(has(h.run({"kivsrv", "status"}), "maximum users allowed: 100"));
}

TEST(Flow, CommandLines) {
    // No server is created in this test, so each message has to come from the command line, the
    // group check or the report of a missing server.
    SrvHome h;
    // Commands may be shortened, but not to just anything: "st" reaches status, where the bad
    // option brings up its usage, while "del" is unknown.
    struct Case {
        std::vector<std::string> argv;
        const char* text;
    } cases[] = {
        {{"kivsrv"}, "usage: kivsrv <command>"},
        {{"kivsrv", "del"}, "Unknown command del"},
        {{"kivsrv", "rss_export", "x"}, "kivsrv rss_export takes no argument. 1 arguments parsed."},
        {{"kivsrv", "st", "/q"}, "usage: kivsrv status"},
        {{"kivsrv", "archive", "/y"}, "usage: kivsrv archive"},
        {{"kivsrv", "status"}, "*** No Database Server ***"},
    };
    for (const auto& c : cases) {
        Result r = h.run(c.argv);
        EXPECT_EQ(r.code, 1) << c.argv.back();
        EXPECT_TRUE(has(r, c.text)) << c.argv.back() << ": " << r.out;
    }
    // Outside the administrator group only status runs.
    {
        SrvHome::Scope scope(h);
        // Gives the administrator group another name in this server's settings, so the user
        // running the test is no longer a member.
        ASSERT_TRUE(Registry_Write(
            "", HKEY_LOCAL_MACHINE,
            "SOFTWARE\\KESTRION\\Kestline\\" + h.server() + "\\Security\\KRDBSA Group", "Name",
            REG_SZ, "OTHERS"));
    }
    // There is no server to delete, yet the message speaks of the group: membership is checked
    // before the server is looked for.
    Result denied = h.run({"kivsrv", "delete", "/y"});
    EXPECT_EQ(denied.code, 1);
    EXPECT_TRUE(has(denied, "Need to be a member of Kestrion-Admin group")) << denied.out;
    EXPECT_TRUE(has(h.run({"kivsrv", "status"}), "*** No Database Server ***"));
}

TEST(Flow, OverwritingStopsTheOldServerAndLeavesNoneOfItsChunks) {
    SrvHome h;
    ASSERT_TRUE(h.create());
    // Without /y the overwrite question comes first; the end of input declines.
    Result no = h.run({"kivsrv", "create", "/f", h.settings(h.sub("other"))});
    EXPECT_EQ(no.code, 1);
    EXPECT_TRUE(has(no, "Would you like to overwrite the database server?")) << no.out;
    // Declining leaves the old chunks where they were.
    EXPECT_FALSE(files_below(h.sub("chunks")).empty());
    // The new settings put the chunks in another folder. The old files are therefore not simply
    // overwritten, and the command has to remove them itself.
    Result r = h.run({"kivsrv", "create", "/f", h.settings(h.sub("other")), "/y"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(files_below(h.sub("chunks")).empty());
    // All four chunks have to be in the new place, not just the first.
    for (const char* chunk : {"rootdbs.000", "tempdbs.000", "log.000", "kiv.000"})
        EXPECT_TRUE(std::filesystem::exists(h.sub("other/") + chunk)) << chunk;
    // The server that answers now is the new one, already started.
    EXPECT_TRUE(has(h.run({"kdstat", "-"}), "On-Line"));
}

TEST(Flow, AReplacementThatFailsGivesTheOldServerBack) {
    SrvHome h;
    ASSERT_TRUE(h.create());
    {
        Sql sql(h);
        ASSERT_TRUE(sql.exec("create database proj1 in kiv"));
        ASSERT_TRUE(sql.exec("create table t (a integer)"));
        ASSERT_TRUE(sql.exec("insert into t values (1)"));
    }
    // Kept to show that the configuration comes back byte for byte.
    std::string config = testkit::read_file(h.kdconfig());
    // The new kiv chunk lies in the folder that the new temp dbspace would
    // take for its databases, which is refused: the creation fails after
    // the server was made.
    std::filesystem::create_directories(h.sub("other"));
    std::string late = h.sub("late_settings"), other = h.sub("other");
    // Apart from the folder of the kiv chunk, the settings are usable, so the server is made and
    // the failure comes late, when there is already something to undo.
    testkit::write_file(late, "USERS 40\nROOT_CHUNK_PATH " + other +
                                  "/rootdbs.000\nTEMP_CHUNK_PATH " + other +
                                  "/tempdbs.000\nLOG_CHUNK_PATH " + other +
                                  "/log.000\nKIV_CHUNK_PATH " + other + "/tempdbs.000.d/kiv.000\n");
    Result r = h.run({"kivsrv", "create", "/f", late, "/y"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(has(r, "holds files that are not the server's")) << r.out;
    EXPECT_TRUE(has(r, "Failed to create temp dbspace.")) << r.out;
    EXPECT_TRUE(has(r, "The existing database server has been put back.")) << r.out;

    // From here to the end of the block, both halves of the undoing are checked: the old server is
    // back and running, and nothing of the new one remains.
    EXPECT_EQ(testkit::read_file(h.kdconfig()), config);
    EXPECT_TRUE(has(h.run({"kdstat", "-"}), "On-Line"));
    EXPECT_TRUE(files_below(h.sub("other")).empty());
    // Old chunks are set aside under names with this ending. One left here would be a chunk that
    // was not put back.
    for (const auto& f : files_below(h.sub("chunks")))
        EXPECT_EQ(f.find(".replaced"), std::string::npos) << f;
    // Its databases are whole, and it stops and starts as before.
    ASSERT_EQ(h.run({"kivsrv", "offline", "/y"}).code, 0);
    ASSERT_EQ(h.run({"kivsrv", "online", "/y"}).code, 0);
    {
        Sql sql(h);
        ASSERT_TRUE(sqlrt_open_database("proj1"));
        // The row is read after a stop and a start, so it comes from the chunks as they lie on
        // disk and not from what a running server still held.
        EXPECT_EQ(sql.count("t"), 1);
    }
    // A file in the way of setting the old server aside stops the creation
    // before anything changes.
    testkit::write_file(h.sub("chunks/kiv.000.replaced"), "");
    // Takes away the folder that made the first attempt fail, so that the second can fail only
    // because of the file just written. The call does nothing if the folder is already gone.
    std::filesystem::remove(h.sub("other/tempdbs.000.d"));
    Result blocked = h.run({"kivsrv", "create", "/f", h.settings(h.sub("other")), "/y"});
    EXPECT_EQ(blocked.code, 1);
    EXPECT_TRUE(has(blocked, "is in the way")) << blocked.out;
    // The old server is untouched by the blocked attempt: same configuration, still running, and
    // no new chunk anywhere.
    EXPECT_EQ(testkit::read_file(h.kdconfig()), config);
    EXPECT_TRUE(has(h.run({"kdstat", "-"}), "On-Line"));
    EXPECT_TRUE(files_below(h.sub("other")).empty());
}

TEST(Flow, CreateAtTheConsole) {
    SrvHome h;
    // The end of input in the dialogue creates nothing.
    Result cut = h.run({"kivsrv", "create"}, "50\n\n");
    EXPECT_EQ(cut.code, 1) << cut.out;
    // The dialogue ended after a valid number of users, and even then no configuration was
    // written.
    EXPECT_FALSE(std::filesystem::exists(h.kdconfig()));
    // A bad answer is asked again; empty answers take the defaults.
    Result r = h.run({"kivsrv", "create"}, "7\n50\n\n\n\n\n\n\n\n\ny\n");
    ASSERT_EQ(r.code, 0) << r.out;
    // The 7 is refused by name and the question comes again, which the 50 answers. The last
    // answer, y, agrees to the creation.
    EXPECT_TRUE(has(r, "Bad max users [7] entered")) << r.out;
    EXPECT_TRUE(has(r, "Maximum number of Users: 50")) << r.out;
    EXPECT_TRUE(has(r, "Kiv Chunk Size:         100 MBytes")) << r.out;
    // With no path given, the chunks go into this folder below the home.
    EXPECT_TRUE(std::filesystem::exists(h.sub("var/kstrdata/kiv.000")));
    // The number typed in the dialogue has reached the server and is not only echoed in the
    // summary.
    EXPECT_TRUE(has(h.run({"kivsrv", "status"}), "maximum users allowed: 50"));
}

TEST(Flow, ArchiveAndRestoreRefusals) {
    SrvHome h;
    ASSERT_TRUE(h.create());
    std::string arch = h.sub("a.arc");
    // Created empty, so that a refusal cannot come from a missing file and a single byte written
    // to it would show.
    testkit::write_file(arch, "");
    // The cases cover a level that is out of range, no device given while the configured one is
    // NUL, a device file, a missing path, and a restore while the server is running. That last one
    // is refused for the server's mode even though the archive is empty.
    struct Case {
        std::vector<std::string> argv;
        const char* text;
    } cases[] = {
        {{"kivsrv", "archive", "/l", "3", "/d", arch, "/y"}, "out of range"},
        {{"kivsrv", "archive", "/l", "0", "/y"}, "parameter ARCHIVEDEV is set to NUL now."},
        {{"kivsrv", "archive", "/l", "0", "/d", "/dev/null", "/y"},
         "tape drives are not supported"},
        {{"kivsrv", "archive", "/l", "0", "/d", h.sub("none"), "/y"}, "does not exist"},
        {{"kivsrv", "restore", "/d", arch, "/y"}, "must be Off-Line"},
    };
    for (const auto& c : cases) {
        Result r = h.run(c.argv);
        EXPECT_EQ(r.code, 1) << c.argv[3];
        EXPECT_TRUE(has(r, c.text)) << c.argv[3] << ": " << r.out;
    }
    // None of the refused commands began to write.
    EXPECT_EQ(testkit::read_file(arch), "");
    // A declined restore changes nothing, TAPEDEV included.
    ASSERT_EQ(h.run({"kivsrv", "archive", "/l", "0", "/d", arch, "/y"}).code, 0);
    std::string other = h.sub("b.arc");
    // A second good archive under another name. If the declined restore stored its device, TAPEDEV
    // would change from the first path to this one.
    std::filesystem::copy_file(arch, other);
    EXPECT_EQ(KstrInfo_GetParam(h.kdconfig(), "TAPEDEV"), arch + "/TAPE");
    ASSERT_EQ(h.run({"kivsrv", "offline", "/y"}).code, 0);
    // Read after the server went off-line, so that a difference can come only from the two
    // restores below.
    std::string before = testkit::read_file(h.kdconfig());
    // The answer no counts as a failure for the caller, with code 1.
    EXPECT_EQ(h.run({"kivsrv", "restore", "/d", other}, "n\n").code, 1);
    // Without a device the restore would read TAPEDEV, which no longer
    // names the archive.
    Result none = h.run({"kivsrv", "restore", "/y"});
    EXPECT_EQ(none.code, 1);
    EXPECT_TRUE(has(none, "Archive device " + arch + "/TAPE does not exist.")) << none.out;
    EXPECT_EQ(testkit::read_file(h.kdconfig()), before);
}

TEST(Flow, CheckToolSpeaksOfErrorsOnlyWhenThereAreSome) {
    SrvHome h;
    ASSERT_TRUE(h.create());
    // Counts the words that begin with "error" or "warning" in any letter case: "ERROR:" and
    // "Warnings" count, "terror" does not. A word adds at most 1.
    auto faults = [](const std::string& text) {
        int n = 0;
        std::istringstream in(text);
        for (std::string w; in >> w;) {
            // The cast to unsigned char is needed because tolower is undefined for a negative char
            // other than EOF.
            for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            n += w.rfind("error", 0) == 0 || w.rfind("warning", 0) == 0;
        }
        return n;
    };
    Result clean = h.run({"kdcheck", "-cd", "kstadmin:command_history"});
    EXPECT_EQ(clean.code, 0) << clean.out;
    // A clean table must not bring even a line such as "0 errors", since a reader who searches the
    // output for that word would take it for a fault.
    EXPECT_EQ(faults(clean.out), 0) << clean.out;
    Result missing = h.run({"kdcheck", "-cd", "kstadmin:nosuch"});
    EXPECT_EQ(missing.code, 1);
    // Exactly one: the fault is named, and not repeated in a summary.
    EXPECT_EQ(faults(missing.out), 1) << missing.out;
    EXPECT_EQ(h.run({"kdcheck", "-cd", "nosuchdb"}).code, 1);
    ASSERT_EQ(h.run({"kivsrv", "offline", "/y"}).code, 0);
    // The code 255 tells a server that is not running from a check that found something, which
    // gives 1.
    EXPECT_EQ(h.run({"kdcheck", "-cd", "kstadmin"}).code, 255);
}

TEST(Flow, TheDefaultServerOfAHome) {
    SrvHome h;
    {
        // Kivsrv_CreateDefaultServer is called in this process rather than run as a command, so
        // the home has to apply here while it works.
        SrvHome::Scope scope(h);
        // Keeps what the creation prints out of the test's own output. The capture ends with the
        // block, before the next command runs.
        testkit::CaptureFd out(1);
        ASSERT_TRUE(Kivsrv_CreateDefaultServer(h.sub("dflt")));
    }
    EXPECT_TRUE(std::filesystem::exists(h.sub("dflt/kiv.000")));
    Result st = h.run({"kivsrv", "status", "/d"});
    EXPECT_EQ(st.code, 0) << st.out;
    // The report lists the chunk with its full path, so the folder passed in has reached the
    // server and not only the disk.
    EXPECT_TRUE(has(st, h.sub("dflt/kiv.000"))) << st.out;
}

namespace {

// The name an archive into a directory gets at time t.
std::string archive_label(std::time_t t) {
    // Local time, since the label has to match the name that the command forms from the clock.
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[64];
    // tm_mon counts from 0 and tm_year from 1900, so both are adjusted. The numbers are filled to
    // two digits: a tm_mon of 2, day 5 and 7:09 in the morning give level0_0305_, then the year,
    // then _0709.
    std::snprintf(buf, sizeof buf, "level0_%.2d%.2d_%d_%.2d%.2d", tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
    return buf;
}

}  // namespace

// An archive file the command names itself is never written through a link
// planted there: the command refuses, and the link's target stays as it was.
TEST(Flow, ArchiveFilesAreNeverWrittenThroughALink) {
    SrvHome h;
    ASSERT_TRUE(h.create());
    std::string exp = h.sub("export"), arch = h.sub("arch"), away = h.sub("away");
    for (auto& d : {exp, arch, away}) std::filesystem::create_directory(d);
    testkit::write_file(away + "/victim", "theirs");
    // The export chooses this name itself from the server's name, so the link can be planted
    // before the run.
    std::string arc = exp + "/" + h.server() + ".arc";
    std::vector<std::string> rss = {"kivsrv", "rss_export", "/t", exp, "/r", "kvstandby", "/y"};
    // In the first case the link leads to a file that could be overwritten. In the others its
    // target does not exist, and simply opening the path for writing could create it.
    struct Case {
        const char* what;
        std::vector<std::string> planted;  // links made before the run
        std::string points_to;
        std::vector<std::string> argv;
    } cases[] = {
        {"export over a link to a file", {arc}, away + "/victim", rss},
        {"export over a dangling link", {arc}, away + "/new", rss},
        // The archive's name holds the minute: plant it for this one and the next.
        {"archive into a directory",
         {arch + "/" + archive_label(std::time(nullptr)),
          arch + "/" + archive_label(std::time(nullptr) + 60)},
         away + "/new",
         {"kivsrv", "archive", "/l", "0", "/d", arch, "/y"}},
    };
    for (const auto& c : cases) {
        // The path must be free for the link to be made. The first two cases share one path, which
        // is why each round removes its links at the end.
        for (auto& p : c.planted) ASSERT_EQ(::symlink(c.points_to.c_str(), p.c_str()), 0);
        Result r = h.run(c.argv, "y\n");
        EXPECT_EQ(r.code, 1) << c.what << ": " << r.out;
        EXPECT_TRUE(has(r, "is not a plain file")) << c.what << ": " << r.out;
        EXPECT_EQ(testkit::read_file(away + "/victim"), "theirs") << c.what;
        // exists follows links, but this asks for the target itself: it would be there if the
        // command had written through a dangling link.
        EXPECT_FALSE(std::filesystem::exists(away + "/new")) << c.what;
        for (auto& p : c.planted) {
            // is_symlink looks at the link and not at its target, so this also fails if the
            // command had replaced the link with a file of its own.
            EXPECT_TRUE(std::filesystem::is_symlink(p)) << c.what;
            ::unlink(p.c_str());
        }
    }
}

// An archive that cannot be written (a file-size limit on the command and
// the tools it runs) fails and leaves the archive that was there whole.
TEST(Flow, AFailedArchiveKeepsTheArchiveThatWasThere) {
    SrvHome h;
    ASSERT_TRUE(h.create());
    std::string exp = h.sub("export");
    std::filesystem::create_directory(exp);
    // The first is the name that the export forms itself, the second a file that the archive
    // command is given.
    std::string arc = exp + "/" + h.server() + ".arc", file = h.sub("file.arc");
    struct Case {
        std::string target;
        std::vector<std::string> args;
    } cases[] = {
        {arc, {"rss_export", "/t", exp, "/r", "kvstandby", "/y"}},
        {file, {"archive", "/l", "0", "/d", file, "/y"}},
    };
    for (const auto& c : cases) {
        // Any text will do, as the old archive is only compared and never restored.
        testkit::write_file(c.target, "the last archive");
        // The shell takes the program as $0 and the rest as its arguments, then exec puts the
        // command in its place with the limit and the ignored signal still in force. Without the
        // trap, a write past the limit would kill the process by signal; ignored, the write fails
        // with an error that the command can report. In a POSIX shell the limit counts blocks of
        // 512 bytes, so 128 is 64 KB.
        std::vector<std::string> argv = {
            "/bin/sh", "-c", "trap '' XFSZ; ulimit -f 128; exec \"$0\" \"$@\"", KIVSRV_PROGRAM};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Result r = h.run(argv);
        EXPECT_EQ(r.code, 1) << c.args[0] << ": " << r.out;
        EXPECT_TRUE(has(r, "Archive of database server failed.")) << c.args[0] << ": " << r.out;
        // The old text has to be there whole, so the new archive cannot have been written straight
        // over it.
        EXPECT_EQ(testkit::read_file(c.target), "the last archive") << c.args[0];
        // The export also leaves a .cfg file beside its archive, which is allowed; a file under
        // another name would be a leftover of the failed run.
        for (auto& f : files_below(exp))  // nothing half-written is left beside
            EXPECT_TRUE(f == arc || f == exp + "/" + h.server() + ".cfg") << f;
    }
}
