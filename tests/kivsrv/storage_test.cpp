// Storage that a server uses is recognised by the file system, whatever the
// spelling, and no command replaces or deletes what it did not make.
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>

#include "kestrion/server.h"
#include "kestrion/server_admin.h"
#include "kestrion/sqlrt.h"
#include "srv_fixture.h"

using namespace srv_test;

namespace {

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string text;
    bool operator==(const FileId&) const = default;
};

FileId id_of(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {};
    return {st.st_dev, st.st_ino, testkit::read_file(path)};
}

// Runs the statements in one connection; true when all succeed.
bool exec(const SrvHome& h, std::initializer_list<const char*> sql) {
    SrvHome::Scope scope(h);
    sqlrt_reset();
    bool ok = true;
    for (const char* s : sql) ok = ok && sqlrt_exec_immediate(s);
    sqlrt_reset();
    return ok;
}

}  // namespace

TEST(Storage, ExpandRefusesLiveStorageInEverySpelling) {
    SrvHome h;
    ASSERT_TRUE(h.create());
    ASSERT_TRUE(exec(h, {"create database proj2 in kiv", "create table t (a integer)",
                         "insert into t values (1)"}));
    std::string chunks = h.sub("chunks");
    std::string db = chunks + "/kiv.000.d/proj2.kdb";
    ASSERT_TRUE(std::filesystem::exists(db));
    std::filesystem::create_directory(chunks + "/sub");
    std::filesystem::create_directory_symlink(chunks, h.sub("alias"));
    const FileId db_before = id_of(db), chunk_before = id_of(chunks + "/kiv.000");

    const std::vector<std::string> paths = {
        db,                     // a database in a dbspace's folder
        chunks + "/kiv.000.d",  // the folder: the new chunk would go inside
        chunks + "/./kiv.000",  // the chunk itself, spelt otherwise
        chunks + "//kiv.000",
        chunks + "/sub/../kiv.000",
        h.sub("alias/kiv.000"),  // through a link to its directory
        h.sub("alias/kiv.000.d/proj2.kdb"),
        h.sub("alias/../chunks/rootdbs.000"),
    };
    for (const auto& p : paths) {
        Result r = h.run({"kivsrv", "expand", "/size", "2048", "/p", p, "/y"});
        EXPECT_EQ(r.code, 1) << p << "\n" << r.out;
        EXPECT_TRUE(has(r, "it cannot be a new chunk")) << p << "\n" << r.out;
    }
    // A file with data that no server knows is not a spare chunk either.
    testkit::write_file(h.sub("notes"), "keep me");
    Result notes = h.run({"kivsrv", "expand", "/size", "2048", "/p", h.sub("notes"), "/y"});
    EXPECT_EQ(notes.code, 1) << notes.out;
    EXPECT_TRUE(has(notes, "holds data")) << notes.out;
    EXPECT_EQ(testkit::read_file(h.sub("notes")), "keep me");

    EXPECT_EQ(id_of(db), db_before);
    EXPECT_EQ(id_of(chunks + "/kiv.000"), chunk_before);
    EXPECT_TRUE(exec(h, {"database proj2", "insert into t values (2)"}));
    // The server's own tool refuses the same spellings.
    Result tool = h.run({"kdspaces", "-a", "kiv", "-p", chunks + "/sub/../kiv.000", "-s", "2048"});
    EXPECT_EQ(tool.code, 1) << tool.out;
    EXPECT_TRUE(has(tool, "is a chunk of the kiv dbspace")) << tool.out;
}

TEST(Storage, ChunkQuotasAddUp) {
    SrvHome h;
    ASSERT_TRUE(h.create());
    std::string more = h.sub("more");
    std::filesystem::create_directory(more);
    SrvHome::Scope scope(h);
    // A dbspace made on a directory counts its own size as its first chunk.
    ASSERT_EQ(
        h.run({"kdspaces", "-c", "-d", "dirspace", "-p", more + "/dirspace", "-s", "1000"}).code,
        0);
    testkit::write_file(more + "/c2", "");
    ASSERT_EQ(h.run({"kdspaces", "-a", "dirspace", "-p", more + "/c2", "-s", "500"}).code, 0);
    EXPECT_EQ(kst::server_dbspace(h.server(), "dirspace")->size_kb, 1500);
    // One made on a chunk file counts that chunk once.
    testkit::write_file(more + "/f1", "");
    testkit::write_file(more + "/f2", "");
    ASSERT_EQ(h.run({"kdspaces", "-c", "-d", "filespace", "-p", more + "/f1", "-s", "700"}).code,
              0);
    EXPECT_EQ(kst::server_dbspace(h.server(), "filespace")->size_kb, 700);
    ASSERT_EQ(h.run({"kdspaces", "-a", "filespace", "-p", more + "/f2", "-s", "300"}).code, 0);
    EXPECT_EQ(kst::server_dbspace(h.server(), "filespace")->size_kb, 1000);
    // A folder beside a new dbspace's chunk that holds someone's files is
    // not taken over (a deletion would take it along).
    testkit::write_file(more + "/f3", "");
    std::filesystem::create_directory(more + "/f3.d");
    testkit::write_file(more + "/f3.d/notes", "keep");
    Result taken = h.run({"kdspaces", "-c", "-d", "third", "-p", more + "/f3", "-s", "100"});
    EXPECT_EQ(taken.code, 1) << taken.out;
    EXPECT_FALSE(kst::server_dbspace(h.server(), "third"));
    EXPECT_EQ(testkit::read_file(more + "/f3.d/notes"), "keep");
}

TEST(Storage, CreationAsksBeforeAFolderBesideAChunkGoes) {
    SrvHome h;
    std::string chunks = h.sub("chunks");
    std::filesystem::create_directories(chunks + "/kiv.000.d");
    testkit::write_file(chunks + "/kiv.000.d/proj9.kdb", "someone's database");
    // Unattended, the folder stops the creation before anything is made.
    Result r = h.run({"kivsrv", "create", "/f", h.settings(chunks), "/y"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(has(r, "is in the way of the kiv chunk")) << r.out;
    EXPECT_EQ(testkit::read_file(chunks + "/kiv.000.d/proj9.kdb"), "someone's database");
    EXPECT_FALSE(std::filesystem::exists(chunks + "/rootdbs.000"));
    EXPECT_FALSE(std::filesystem::exists(h.kdconfig()));
    // At the console, no keeps it; yes lets it go with the new server.
    r = h.run({"kivsrv", "create", "/f", h.settings(chunks)}, "y\nn\n");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(has(r, "Would you like to delete it and everything in it?")) << r.out;
    EXPECT_EQ(testkit::read_file(chunks + "/kiv.000.d/proj9.kdb"), "someone's database");
    // A creation that fails after the folder was let go gives it back.
    std::string failing = h.sub("failing_settings");
    testkit::write_file(
        failing, "USERS 40\nROOT_CHUNK_PATH " + chunks + "/rootdbs.000\nTEMP_CHUNK_PATH " + chunks +
                     "/tempdbs.000\nLOG_CHUNK_PATH " + chunks + "/log.000\nKIV_CHUNK_PATH " +
                     chunks + "/tempdbs.000.d/kiv.000\n");
    std::filesystem::rename(chunks + "/kiv.000.d", chunks + "/rootdbs.000.d");
    r = h.run({"kivsrv", "create", "/f", failing}, "y\ny\n");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(testkit::read_file(chunks + "/rootdbs.000.d/proj9.kdb"), "someone's database");
    EXPECT_FALSE(std::filesystem::exists(chunks + "/rootdbs.000.d.replaced"));
    EXPECT_FALSE(std::filesystem::exists(chunks + "/rootdbs.000"));
    std::filesystem::rename(chunks + "/rootdbs.000.d", chunks + "/kiv.000.d");
    r = h.run({"kivsrv", "create", "/f", h.settings(chunks)}, "y\ny\n");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_FALSE(std::filesystem::exists(chunks + "/kiv.000.d/proj9.kdb"));
    EXPECT_FALSE(std::filesystem::exists(chunks + "/kiv.000.d.replaced"));
}

TEST(Storage, DeletionTakesOnlyTheFoldersItMade) {
    SrvHome h;
    ASSERT_TRUE(h.create());
    std::string more = h.sub("more");
    std::filesystem::create_directory(more);
    ASSERT_EQ(h.run({"kivsrv", "expand", "/size", "2048", "/p", more, "/y"}).code, 0);
    ASSERT_TRUE(std::filesystem::exists(more + "/kiv.002"));
    // A folder beside the further chunk is the administrator's.
    std::filesystem::create_directory(more + "/kiv.002.d");
    testkit::write_file(more + "/kiv.002.d/notes", "keep");
    Result r = h.run({"kivsrv", "delete", "/y"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_FALSE(std::filesystem::exists(more + "/kiv.002"));
    EXPECT_FALSE(std::filesystem::exists(h.sub("chunks/kiv.000.d")));
    EXPECT_EQ(testkit::read_file(more + "/kiv.002.d/notes"), "keep");
}

// On one machine a standby's exported settings name the primary's chunks,
// the further ones too: none is taken over, and a standby that lists one
// anyway cannot delete it.
TEST(Storage, AStandbyNeverTakesThePrimarysChunks) {
    SrvHome primary;
    SrvHome standby("kvstandby");
    ASSERT_TRUE(primary.create());
    std::string more = primary.sub("more");
    std::filesystem::create_directory(more);
    ASSERT_EQ(primary.run({"kivsrv", "expand", "/size", "2048", "/p", more, "/y"}).code, 0);
    std::string further = more + "/kiv.002";
    const FileId before = id_of(further);
    std::string exp = primary.sub("export");
    std::filesystem::create_directory(exp);
    ASSERT_EQ(primary.run({"kivsrv", "rss_export", "/t", exp, "/r", "kvstandby", "/y"}).code, 0);
    std::string cfg = exp + "/" + primary.server() + ".cfg";
    std::string text = testkit::read_file(cfg);
    ASSERT_NE(text.find("KIV_CHUNK_PATH_2 " + further), std::string::npos) << text;

    // The first chunks are moved to the standby's place, the further one is not.
    testkit::write_file(
        cfg, std::regex_replace(text, std::regex(primary.sub("chunks")), standby.sub("chunks")));
    Result r = standby.run({"kivsrv", "rss_create", "/f", exp, "/p", primary.server(), "/y"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(has(r, further + " exists")) << r.out;
    EXPECT_FALSE(std::filesystem::exists(standby.sub("chunks/rootdbs.000")));
    EXPECT_EQ(id_of(further), before);

    // With paths of its own it is made; told of the primary's chunk by hand,
    // its deletion refuses before anything changes.
    testkit::write_file(
        cfg, std::regex_replace(std::regex_replace(text, std::regex(more), standby.sub("more")),
                                std::regex(primary.sub("chunks")), standby.sub("chunks")));
    std::filesystem::create_directory(standby.sub("more"));
    r = standby.run({"kivsrv", "rss_create", "/f", exp, "/p", primary.server(), "/y"});
    ASSERT_EQ(r.code, 0) << r.out;
    {
        SrvHome::Scope scope(standby);
        std::string list = kst::server_dir(standby.server()) + "/chunks";
        testkit::write_file(list, testkit::read_file(list) + "kiv\t2048\t" + further + "\n");
    }
    r = standby.run({"kivsrv", "delete", "/y"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(has(r, "is also a chunk of the kiv dbspace of the server " + primary.server()))
        << r.out;
    EXPECT_EQ(id_of(further), before);
    EXPECT_TRUE(std::filesystem::exists(standby.sub("chunks/kiv.000")));
}

// Wherever the administrator puts the chunks, the folders that hold the
// databases are the server owner's alone, and kdinit takes the root size.
TEST(Storage, DatabaseFoldersArePrivate) {
    SrvHome h;
    std::string chunks = h.sub("chunks");
    std::filesystem::create_directory(chunks);
    ::chmod(chunks.c_str(), 0755);
    ASSERT_TRUE(h.create());
    ASSERT_TRUE(exec(h, {"create database proj3 in kiv"}));
    SrvHome::Scope scope(h);
    for (const auto& space : kst::server_dbspaces(h.server())) {
        struct stat st;
        ASSERT_EQ(::stat(space.dir.c_str(), &st), 0) << space.dir;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << space.dir;
    }
    EXPECT_TRUE(std::filesystem::exists(chunks + "/kiv.000.d/proj3.kdb"));

    ASSERT_EQ(h.run({"kivsrv", "offline", "/y"}).code, 0);
    Result init = h.run({"kdinit", "-i", "-y", "-p", h.sub("root"), "-z", "2048"});
    ASSERT_EQ(init.code, 0) << init.out;
    EXPECT_EQ(kst::server_dbspace(h.server(), "rootdbs")->size_kb, 2048);
}

// Run by hand, without a KESTRIONSERVER of the caller's, a tool works on the
// server that the installation names, not on the computer's default.
TEST(Tools, RunByHandFindTheInstallationsServer) {
    SrvHome h("kvother");
    ASSERT_TRUE(h.create());
    SrvHome::Scope scope(h);
    testkit::ScopedEnv unset("KESTRIONSERVER", nullptr);
    int status = -1;
    auto out = plat_run_capture({h.path() + "/kestrion/bin/kdstat", "-"}, &status);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->find("On-Line") != std::string::npos) << *out;
    EXPECT_EQ(status, 0);
    out = plat_run_capture({h.path() + "/bin/dbutil/kivdb_dbsinfo_kst"}, &status);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->find("Dbspaces and chunks of kvother") != std::string::npos) << *out;
    EXPECT_EQ(status, 0);
}

// Two sessions on two databases of one dbspace share its size: the second
// finds the room that the first took gone, though it connected before.
TEST(Storage, ADbspaceSizeIsSharedByItsSessions) {
    SrvHome h;
    ASSERT_TRUE(h.create());
    const std::int64_t size_kb = 1024;
    ASSERT_EQ(h.run({"kdspaces", "-c", "-d", "small", "-s", std::to_string(size_kb)}).code, 0);
    auto fill = [] {
        std::string blob(16 * 1024, 'b');
        int rows = 0;
        while (rows < 1000 && sqlrt_exec_static("insert into t values (?)", {SqlIn::bytes(blob)}))
            ++rows;
        return rows;
    };
    int opened[2], go[2];
    ASSERT_EQ(::pipe(opened), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t child = ::fork();
    if (child == 0) {
        SrvHome::Scope scope(h);
        sqlrt_reset();
        bool ok = sqlrt_exec_immediate("create database first in small") &&
                  sqlrt_exec_immediate("create table t (v byte)");
        char c = ok ? 'y' : 'n';
        if (::write(opened[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(2);
        int rows = fill();
        ::_exit(rows > 0 && rows < 1000 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    char c = 0;
    ASSERT_EQ(::read(opened[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    SrvHome::Scope scope(h);
    sqlrt_reset();
    ASSERT_TRUE(sqlrt_exec_immediate("create database second in small"));
    ASSERT_TRUE(sqlrt_exec_immediate("create table t (v byte)"));
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    int rows = fill();
    EXPECT_LT(rows, 1000);
    EXPECT_EQ(sqlrt_status().isam(), ISAM_DBSPACE_FULL);
    sqlrt_reset();
    auto space = kst::server_dbspace(h.server(), "small");
    ASSERT_TRUE(space);
    EXPECT_LE(kst::dbspace_used_bytes(*space), size_kb * 1024);
    // A chunk added meanwhile makes room at once.
    testkit::write_file(h.sub("extra"), "");
    ASSERT_EQ(h.run({"kdspaces", "-a", "small", "-p", h.sub("extra"), "-s", "1024"}).code, 0);
    ASSERT_TRUE(sqlrt_open_database("second"));
    EXPECT_GT(fill(), 10);
    sqlrt_reset();
    for (int fd : {opened[0], opened[1], go[0], go[1]}) ::close(fd);
}
