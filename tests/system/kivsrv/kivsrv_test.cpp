// kivsrv in homes set up by kiv_setup without a default server: create,
// archive, restore, delete, and a second home as a standby server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "systest.h"

namespace {

namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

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

TEST(SystemKivsrv, ASecondHomeFollowsAsStandby) {
    // Both homes are on this computer: the standby is told apart by name.
    const std::string server = "kvstandby";
    SrvHome primary, standby;
    ASSERT_TRUE(primary.ready());
    ASSERT_TRUE(standby.ready(server));
    std::string pchunks = primary.home.scratch() + "/chunks";
    ASSERT_EQ(primary.kivsrv({"create", "/f", primary.settings(pchunks), "/y"}).code, 0);
    ASSERT_EQ(primary.home.run({"bin/kivdb", "create", primary.home.scratch() + "/proj1"}).code, 0);

    std::string exp = primary.home.scratch() + "/export";
    fs::create_directories(exp);
    auto exported = primary.kivsrv({"rss_export", "/t", exp, "/r", server, "/y"});
    ASSERT_EQ(exported.code, 0) << exported.out << exported.err;
    fs::path cfg;
    for (auto& f : fs::directory_iterator(exp))
        if (f.path().extension() == ".cfg") cfg = f.path();
    ASSERT_FALSE(cfg.empty());
    std::ifstream in(cfg);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(cfg) << std::regex_replace(text, std::regex(pchunks),
                                             standby.home.scratch() + "/chunks");
    auto made = standby.kivsrv({"rss_create", "/f", exp, "/p", cfg.stem().string(), "/y"});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    EXPECT_TRUE(has(standby.databases(), "proj1"));

    ASSERT_EQ(primary.home.run({"bin/kivdb", "create", primary.home.scratch() + "/later"}).code, 0);
    bool seen = false;
    for (int i = 0; i < 300 && !(seen = has(standby.databases(), "later")); ++i) ::usleep(100000);
    EXPECT_TRUE(seen);
    EXPECT_EQ(standby.kivsrv({"offline", "/y"}).code, 0);
}
