// kivsrv in homes set up by kiv_setup without a default server: create,
// archive, restore, delete, and a second home as a standby server.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "systest.h"
#include "testkit.h"

namespace {

namespace fs = std::filesystem;

using testkit::has;

// The installation step beside this program (built with the kivsrv tests).
std::string installer() {
    return fs::read_symlink("/proc/self/exe").parent_path().string() + "/kivsrv_test_install";
}

// A home set up without a server: init installed the default server's
// service; another server's is installed here.
struct SrvHome {
    systest::Home home{systest::HomeOptions{true, false, true}};
    bool ready(const std::string& server = "") {
        if (!home.ok()) return false;
        if (server.empty()) return true;
        auto r = home.run({installer(), server});
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        return r.code == 0;
    }
    std::string settings(const std::string& dir) {
        fs::create_directories(dir);
        std::string file = home.scratch() + "/settings";
        std::ofstream(file) << "USERS 40\nROOT_CHUNK_PATH " << dir << "/\n";
        return file;
    }
    systest::RunResult kivsrv(std::vector<std::string> args, std::string_view input = {}) {
        args.insert(args.begin(), "bin/kivsrv");
        return home.run(args, input);
    }
    std::string databases() { return home.run({"bin/dbutil/kivdb_names_kst"}).out; }
};

// Runs a program of the home as another user (its uid and gid, no other
// groups), with the home's environment and a temporary directory of its own.
systest::RunResult run_as(const systest::Home& home, uid_t uid, std::vector<std::string> argv) {
    systest::RunResult r;
    // As in an installation, others may reach the home's programs.
    for (fs::path p = home.path(); p.has_relative_path() && p != "/tmp"; p = p.parent_path())
        fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
    std::string tmp = home.scratch() + "/tmp_" + std::to_string(uid);
    fs::create_directories(tmp);
    if (::chown(tmp.c_str(), uid, uid) != 0) return r;
    std::vector<std::string> env;
    for (const auto& e : home.env())
        if (!e.starts_with("TMPDIR=") && !e.starts_with("HOME=")) env.push_back(e);
    env.push_back("TMPDIR=" + tmp);
    env.push_back("HOME=" + tmp);
    if (argv[0][0] != '/') argv[0] = home.file(argv[0]);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    args.push_back(nullptr);
    envp.push_back(nullptr);
    testkit::TempDir out_dir;
    std::string out_file = out_dir.path() + "/out";
    int out = ::open(out_file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDONLY);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 ||
            ::chdir(tmp.c_str()) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(126);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        r.code = WEXITSTATUS(status);
    ::close(out);
    r.out = testkit::read_file(out_file);
    return r;
}

}  // namespace

TEST(SystemKivsrv, ArchiveRestoreAndDelete) {
    SrvHome s;
    ASSERT_TRUE(s.ready());
    std::string chunks = s.home.scratch() + "/chunks";
    auto created = s.kivsrv({"create", "/f", s.settings(chunks), "/y"});
    ASSERT_EQ(created.code, 0) << created.out << created.err;
    ASSERT_EQ(s.home.run({"bin/kivdb", "create", s.home.scratch() + "/proj1"}).code, 0);

    std::string arch = s.home.scratch() + "/arch";
    fs::create_directories(arch);
    auto archived = s.kivsrv({"archive", "/l", "0", "/d", arch, "/y"});
    ASSERT_EQ(archived.code, 0) << archived.out << archived.err;
    std::string archive = fs::directory_iterator(arch)->path().string();

    // A cut copy of the archive fails and changes nothing.
    std::string cut = s.home.scratch() + "/cut";
    fs::copy_file(archive, cut);
    fs::resize_file(cut, fs::file_size(archive) / 2);
    ASSERT_EQ(s.home.run({"bin/kivdb", "create", s.home.scratch() + "/proj2"}).code, 0);
    ASSERT_EQ(s.kivsrv({"offline", "/y"}).code, 0);
    auto bad = s.kivsrv({"restore", "/d", cut, "/y"});
    EXPECT_EQ(bad.code, 1);
    ASSERT_EQ(s.kivsrv({"online", "/y"}).code, 0);
    EXPECT_TRUE(has(s.databases(), "proj2"));

    ASSERT_EQ(s.kivsrv({"offline", "/y"}).code, 0);
    auto restored = s.kivsrv({"restore", "/d", archive, "/y"});
    ASSERT_EQ(restored.code, 0) << restored.out << restored.err;
    ASSERT_EQ(s.kivsrv({"online", "/y"}).code, 0);
    std::string names = s.databases();
    EXPECT_TRUE(has(names, "proj1")) << names;
    EXPECT_FALSE(has(names, "proj2")) << names;

    auto deleted = s.kivsrv({"delete", "/y"});
    ASSERT_EQ(deleted.code, 0) << deleted.out << deleted.err;
    EXPECT_TRUE(fs::is_empty(chunks));
}

// A primary home with the database proj1 and a second home made its
// standby. Both homes are on this computer: the standby is told apart by name.
struct PrimaryAndStandby {
    static constexpr const char* kStandby = "kvstandby";
    SrvHome primary, standby;
    std::string proj1;

    // Creates the primary and proj1, exports, and creates the standby from
    // the export with chunks of its own; true when it follows.
    bool make() {
        if (!primary.ready() || !standby.ready(kStandby)) return false;
        std::string pchunks = primary.home.scratch() + "/chunks";
        proj1 = primary.home.scratch() + "/proj1";
        auto created = primary.kivsrv({"create", "/f", primary.settings(pchunks), "/y"});
        EXPECT_EQ(created.code, 0) << created.out << created.err;
        auto made_db = primary.home.run({"bin/kivdb", "create", proj1});
        EXPECT_EQ(made_db.code, 0) << made_db.out << made_db.err;
        std::string exp = primary.home.scratch() + "/export";
        fs::create_directories(exp);
        auto exported = primary.kivsrv({"rss_export", "/t", exp, "/r", kStandby, "/y"});
        EXPECT_EQ(exported.code, 0) << exported.out << exported.err;
        fs::path cfg;
        for (auto& f : fs::directory_iterator(exp))
            if (f.path().extension() == ".cfg") cfg = f.path();
        EXPECT_FALSE(cfg.empty());
        if (created.code || made_db.code || exported.code || cfg.empty()) return false;
        std::ifstream in(cfg);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        std::ofstream(cfg) << std::regex_replace(text, std::regex(pchunks),
                                                 standby.home.scratch() + "/chunks");
        auto made = standby.kivsrv({"rss_create", "/f", exp, "/p", cfg.stem().string(), "/y"});
        EXPECT_EQ(made.code, 0) << made.out << made.err;
        return made.code == 0;
    }
    // The standby's follower ends with it.
    ~PrimaryAndStandby() { standby.kivsrv({"offline", "/y"}); }
};

TEST(SystemKivsrv, ASecondHomeFollowsAsStandby) {
    PrimaryAndStandby s;
    ASSERT_TRUE(s.make());
    EXPECT_TRUE(has(s.standby.databases(), "proj1"));

    auto later = s.primary.home.run({"bin/kivdb", "create", s.primary.home.scratch() + "/later"});
    ASSERT_EQ(later.code, 0);
    bool seen = false;
    for (int i = 0; i < 300 && !(seen = has(s.standby.databases(), "later")); ++i) ::usleep(100000);
    EXPECT_TRUE(seen);
    EXPECT_EQ(s.standby.kivsrv({"offline", "/y"}).code, 0);
}

// Anyone may ask for the status; it counts the connections of the product's
// administrative database user (the home's owner) and no other.
TEST(SystemKivsrv, StatusCountsTheAdministrativeUserForAnyone) {
    SrvHome s;
    ASSERT_TRUE(s.ready());
    std::string chunks = s.home.scratch() + "/chunks";
    ASSERT_EQ(s.kivsrv({"create", "/f", s.settings(chunks), "/y"}).code, 0);
    struct stat st;
    ASSERT_EQ(::stat(s.home.path().c_str(), &st), 0);
    const passwd* owner = ::getpwuid(st.st_uid);
    ASSERT_NE(owner, nullptr);
    // Connections as the server lists them: a session file each, locked by
    // the process that holds the connection (here, this one).
    std::string sessions;
    for (const auto& d : fs::directory_iterator(s.home.file("var/kestrion")))
        sessions = d.path().string() + "/sessions";
    std::vector<int> held;
    const std::string users[] = {owner->pw_name, owner->pw_name, "someone_else", owner->pw_name};
    for (std::size_t i = 0; i < std::size(users); ++i) {
        std::string file = sessions + "/" + std::to_string(::getpid()) + ".t" + std::to_string(i);
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        std::string text = std::to_string(::getpid()) + "\t" + users[i] + "\tproj1\n";
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        held.push_back(fd);
    }
    auto mine = s.kivsrv({"status"});
    EXPECT_EQ(mine.code, 0) << mine.out << mine.err;
    EXPECT_TRUE(has(mine.out, "number of users:       3\n")) << mine.out;
    if (::geteuid() == 0) {
        auto other = run_as(s.home, 65534, {"bin/kivsrv", "status"});
        EXPECT_EQ(other.code, 0) << other.out;
        EXPECT_TRUE(has(other.out, "number of users:       3\n")) << other.out;
        EXPECT_TRUE(has(other.out, "state:                 online mode")) << other.out;
    }
    for (int fd : held) ::close(fd);
}

namespace {

// The dump of a database with its path, which its control rows hold, put
// as a placeholder.
std::string dump_of(const systest::Home& home, const std::string& name, const std::string& db) {
    auto r = home.run({"bin/dbutil/kivdb_dump_kst", name});
    EXPECT_EQ(r.code, 0) << r.err;
    std::string field = "tx" + std::to_string(db.size()) + "\n" + db + "\nte\n";
    for (auto at = r.out.find(field); at != std::string::npos; at = r.out.find(field))
        r.out.replace(at, field.size(), "DBPATH\n");
    return r.out;
}

// What the database's folders hold, with each one's change time: a run
// that made or removed a file there shows.
std::string folder_state(const std::string& db) {
    std::string out;
    for (const char* sub : {"", "/db"}) {
        struct stat st;
        if (::stat((db + sub).c_str(), &st) != 0) return "missing " + db + sub;
        out += std::string(sub) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec) + ":";
        for (auto& e : fs::directory_iterator(db + sub)) out += " " + e.path().filename().string();
        out += "\n";
    }
    return out;
}

}  // namespace

// On the standby's computer a backup and a check of the primary's database
// read the standby's copy: no lock, nothing written to the database, and a
// backup that gives back what a backup on the primary gives. A server that
// is no running standby of the database's server refuses both.
TEST(SystemKivsrv, BackupAndCheckOnAStandbyReadItsCopy) {
    PrimaryAndStandby s;
    ASSERT_TRUE(s.make());
    const std::string& db = s.proj1;
    systest::Home &primary = s.primary.home, &standby = s.standby.home;
    ASSERT_EQ(primary.run({"bin/kivdb", "unprotect", db}).code, 0);
    const std::string before = folder_state(db);

    auto check = standby.run({"bin/kivdb", "check", db});
    EXPECT_EQ(check.code, 0) << check.out << check.err;
    EXPECT_TRUE(has(check.out, "Checking the copy on the standby server kvstandby.")) << check.out;
    EXPECT_TRUE(has(check.out, "database checked out OK.")) << check.out;
    EXPECT_EQ(folder_state(db), before);

    // The backup checks first, then dumps the standby's copy.
    std::string ssbk = standby.scratch() + "/proj1.sbk", psbk = primary.scratch() + "/proj1.sbk";
    auto backup = standby.run({"bin/kivdb", "backup", db, "/to", ssbk});
    ASSERT_EQ(backup.code, 0) << backup.out << backup.err;
    EXPECT_TRUE(has(backup.out, "database checked out OK.")) << backup.out;
    EXPECT_TRUE(
        has(backup.out, "Backing up the copy of " + db + " on the standby server kvstandby."))
        << backup.out;
    EXPECT_FALSE(fs::exists(db + "/db/DBLOCK"));
    auto on_primary = primary.run({"bin/kivdb", "backup", db, "/to", psbk, "/no_check"});
    ASSERT_EQ(on_primary.code, 0) << on_primary.out << on_primary.err;
    for (const auto& [sbk, name] : {std::pair{ssbk, "from_standby"}, {psbk, "from_primary"}}) {
        auto r = primary.run({"bin/kivdb", "restore", sbk, "/to", primary.scratch() + "/" + name});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
    }
    EXPECT_EQ(dump_of(primary, "from_standby", primary.scratch() + "/from_standby"),
              dump_of(primary, "from_primary", primary.scratch() + "/from_primary"));

    const std::string backed_up = folder_state(db);

    // A copy of the database that names a server which is neither here nor
    // the standby's primary; then the standby off-line.
    std::string other = primary.scratch() + "/other";
    fs::copy(db, other, fs::copy_options::recursive);
    std::ofstream(other + "/db/kestriondb") << "proj1@elsewhere\n";
    const std::string other_before = folder_state(other);
    struct Refused {
        const systest::Home& home;
        std::string db;
    };
    auto refused = [&](const std::vector<Refused>& rows) {
        for (const auto& row : rows)
            for (std::string command : {"check", "backup"}) {
                std::vector<std::string> argv{"bin/kivdb", command, row.db};
                if (command == "backup") argv.insert(argv.end(), {"/to", ssbk + ".no"});
                auto r = row.home.run(argv);
                EXPECT_EQ(r.code, 1) << command << " " << row.db << "\n" << r.out << r.err;
                EXPECT_TRUE(
                    has(r.out + r.err, "Must run kivdb " + command + " on the database server."))
                    << command << " " << row.db << "\n"
                    << r.out << r.err;
                EXPECT_FALSE(fs::exists(ssbk + ".no"));
            }
    };
    refused({{standby, other}, {primary, other}});
    EXPECT_EQ(folder_state(other), other_before);
    ASSERT_EQ(s.standby.kivsrv({"offline", "/y"}).code, 0);
    refused({{standby, db}});
    EXPECT_EQ(folder_state(db), backed_up);
}
