// kiv_sync_files in local mode, run as a program on small trees.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "sync_testkit.h"

using synctest::put;
using synctest::run;
using synctest::tree;

namespace {

class LocalSync : public ::testing::Test {
protected:
    testkit::TempDir dir;
    // No router in this home: every run falls back to local mode.
    testkit::ScopedEnv home{"KIV_HOME", dir.path().c_str()};
    std::string s = dir.sub("s"), d = dir.sub("d");

    synctest::Run sync(std::vector<std::string> args) { return run(dir, args); }
};

TEST_F(LocalSync, FirstCopyThenNothingToDo) {
    put(s + "/a", "alpha");
    put(s + "/sub/b", "beta");
    mkdir((s + "/empty").c_str(), 0750);
    symlink("a", (s + "/link").c_str());
    chmod((s + "/sub/b").c_str(), 0640);
    chmod((s + "/sub").c_str(), 0555);  // read-only: gets its mode after its contents

    synctest::Run r = sync({"-v", s, d});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("WARNING - can not connect to the sync daemon; using local mode.\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("Updating from \"" + s + "\" to \"" + d + "\"\n"), std::string::npos);
    EXPECT_NE(r.out.find("Scanned 6 files\n"), std::string::npos);  // the root counts too
    std::map<std::string, std::string> want = tree(s);
    EXPECT_EQ(tree(d), want);
    struct stat a {
    }, b{};
    lstat((s + "/a").c_str(), &a);
    lstat((d + "/a").c_str(), &b);
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);

    r = sync({"-v", s, d});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("Copy "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Delete "), std::string::npos) << r.out;
    chmod((s + "/sub").c_str(), 0755);
    chmod((d + "/sub").c_str(), 0755);
}

TEST_F(LocalSync, DeletesWhatTheSourceLacksUnlessTold) {
    put(s + "/keep", "k");
    put(d + "/keep", "k");
    put(d + "/gone", "g");
    put(d + "/old/deep/x", "x");

    EXPECT_EQ(sync({"-d", s, d}).status, 0);
    EXPECT_EQ(tree(d).count("gone"), 1u);
    EXPECT_EQ(sync({"/r", s, d}).status, 0);  // read only: neither copies nor deletes
    EXPECT_EQ(tree(d).count("old/deep/x"), 1u);

    synctest::Run r = sync({"-v", s, d});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Delete " + d + "/gone\n"), std::string::npos);
    EXPECT_EQ(tree(d), tree(s));
}

TEST_F(LocalSync, NoCopyLeavesTheDestinationAlone) {
    put(s + "/new", "n");
    ASSERT_EQ(sync({"-s", s, d}).status, 0);
    EXPECT_FALSE(synctest::fs::exists(d));
}

TEST_F(LocalSync, ContentModeFindsEqualSizeAndTimeWithOtherBytes) {
    put(s + "/f", "aaaa");
    put(d + "/f", "bbbb");
    put(s + "/zero", "");
    put(d + "/zero", "");
    ASSERT_EQ(sync({s, d}).status, 0);
    EXPECT_EQ(testkit::read_file(d + "/f"), "bbbb");
    synctest::Run r = sync({"-c", "-b", "-v", s, d});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testkit::read_file(d + "/f"), "aaaa");
    EXPECT_EQ(r.out.find("zero"), std::string::npos);  // empty files are never compared
}

TEST_F(LocalSync, ReplacesReadOnlyFilesAndNamesThatChangedKind) {
    put(s + "/ro", "new");
    put(d + "/ro", "old", 1);
    chmod((d + "/ro").c_str(), 0444);
    put(s + "/was_dir", "now a file");
    put(d + "/was_dir/inner", "i");
    put(s + "/was_file/inner", "now a dir");
    put(d + "/was_file", "f");
    symlink("ro", (s + "/was_link").c_str());
    put(d + "/was_link", "f");
    ASSERT_EQ(sync({s, d}).status, 0);
    EXPECT_EQ(tree(d), tree(s));
}

TEST_F(LocalSync, TheSourceRootMayEndInASlashOrBeALink) {
    put(s + "/a", "x");
    ASSERT_EQ(sync({s + "/", d}).status, 0);
    EXPECT_EQ(testkit::read_file(d + "/a"), "x");
    EXPECT_FALSE(synctest::fs::exists(dir.sub("da")));
    symlink(s.c_str(), dir.sub("via_link").c_str());
    ASSERT_EQ(sync({dir.sub("via_link"), dir.sub("d2")}).status, 0);
    EXPECT_EQ(testkit::read_file(dir.sub("d2/a")), "x");
}

TEST_F(LocalSync, SpecialFilesAreSkippedAndTheirCopiesKept) {
    put(s + "/a", "x");
    mkfifo((s + "/pipe").c_str(), 0600);
    put(d + "/pipe", "a file the source has as a fifo");
    ASSERT_EQ(sync({s, d}).status, 0);
    EXPECT_EQ(testkit::read_file(d + "/pipe"), "a file the source has as a fifo");
}

TEST_F(LocalSync, RemovingALinkNeverTouchesWhatItPointsTo) {
    std::string outside = dir.sub("outside");
    put(outside + "/precious", "p");
    put(s + "/a", "x");
    mkdir(d.c_str(), 0755);
    symlink(outside.c_str(), (d + "/to_outside").c_str());
    ASSERT_EQ(sync({s, d}).status, 0);
    EXPECT_FALSE(synctest::fs::exists(synctest::fs::symlink_status(d + "/to_outside")));
    EXPECT_EQ(testkit::read_file(outside + "/precious"), "p");
}

// The destination holds a link where the source has a directory, and a
// link to a directory as a parent of names the source lists: whatever the
// options, nothing the links point to is listed, deleted, written or
// changes its mode.
TEST_F(LocalSync, NothingIsDeletedOrWrittenThroughALinkInTheDestination) {
    const std::vector<std::vector<std::string>> options = {{}, {"-s"}, {"-c"}, {"-b", "-v"}};
    for (const auto& opts : options) {
        testkit::TempDir run_dir;
        std::string src = run_dir.sub("s"), dst = run_dir.sub("d"), away = run_dir.sub("away");
        put(src + "/a/kept", "source");
        put(src + "/b/c/new", "n");
        chmod((src + "/a").c_str(), 0700);
        put(away + "/precious", "p");
        put(away + "/c/deep", "q");
        chmod(away.c_str(), 0751);
        mkdir(dst.c_str(), 0755);
        symlink(away.c_str(), (dst + "/a").c_str());
        symlink(away.c_str(), (dst + "/b").c_str());
        auto before = tree(away);
        std::vector<std::string> args = opts;
        args.insert(args.end(), {src, dst});
        synctest::Run r = run(run_dir, args);
        EXPECT_EQ(r.status, 0) << opts.size() << r.err;
        EXPECT_EQ(tree(away), before) << (opts.empty() ? "" : opts[0]);
        struct stat st {};
        stat(away.c_str(), &st);
        EXPECT_EQ(st.st_mode & 07777, 0751u);
        if (opts.empty() || opts[0] != "-s") {
            EXPECT_EQ(tree(dst), tree(src));
        }
    }
}

// Other spellings of the destination root reach the same tree, and only it.
TEST_F(LocalSync, AnySpellingOfTheDestinationRootIsTheSameTree) {
    put(s + "/a", "alpha");
    put(s + "/sub/b", "beta");
    chmod(s.c_str(), 0750);  // the root's mode is copied too
    symlink(d.c_str(), dir.sub("to_d").c_str());
    for (const std::string& dst :
         {d + "/", d + "//", d + "/.", dir.sub("./d"), dir.sub("s/../d"), dir.sub("to_d")}) {
        synctest::fs::remove_all(d);
        put(d + "/stale/x", "x");
        put(d + "/sub/old", "o");
        synctest::Run r = sync({s, dst});
        EXPECT_EQ(r.status, 0) << dst << r.err;
        EXPECT_EQ(tree(d), tree(s)) << dst;
        struct stat st {};
        stat(d.c_str(), &st);
        EXPECT_EQ(st.st_mode & 07777, 0750u) << dst;
        EXPECT_EQ(synctest::fs::read_symlink(dir.sub("to_d")), d);
    }
}

// Blanks and line ends are ordinary characters of names and roots.
TEST_F(LocalSync, BlanksAndLineEndsInNamesAndRoots) {
    std::string src = dir.sub("s p\nace"), dst = dir.sub("d e\nst");
    put(src + "/a b", "1");
    put(src + "/line\nend/x", "2");
    put(dst + "/old\nname", "3");
    synctest::Run r = sync({src, dst});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree(dst), tree(src));
}

// No private copies are left beside the targets.
bool leftovers(const std::string& root) {
    for (auto& e : synctest::fs::recursive_directory_iterator(root))
        if (e.path().filename().string().find(".kivsync") != std::string::npos) return true;
    return false;
}

// A copy that runs out of room (a file-size limit on the tool stands in for
// a full disk) fails, and the file it was replacing stays whole.
TEST_F(LocalSync, AFailedCopyLeavesTheOldFileWhole) {
    put(s + "/big", std::string(1 << 20, 'n'), 1700000100);
    put(s + "/small", "s", 1700000100);
    put(d + "/big", "the old contents");
    put(d + "/small", "old small");
    ASSERT_EQ(synctest::run_with_file_limit(s, d, 64 * 1024), 255);
    EXPECT_EQ(testkit::read_file(d + "/big"), "the old contents");
    EXPECT_FALSE(leftovers(d));
}

// An interrupt in the middle of a run stops it at its next step: it exits
// 255, every file in the destination is either the old one or a whole copy,
// and no private copy is left behind.
TEST_F(LocalSync, AnInterruptStopsTheRunAndLeavesWholeFiles) {
    const std::string data(256 * 1024, 'x');
    for (int i = 0; i < 400; ++i) put(s + "/f" + std::to_string(i), data, 1700000100);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        testkit::TempDir run_dir;
        std::string dst = run_dir.sub("d");
        for (int i = 0; i < 400; ++i) put(dst + "/f" + std::to_string(i), "old");
        synctest::Child child(run_dir, {"-v", s, dst});
        child.wait_for_output("Copy ");
        child.signal(sig);
        synctest::Run r = child.finish();
        EXPECT_EQ(r.status, 255) << sig << r.err;
        int copied = 0;
        for (int i = 0; i < 400; ++i) {
            std::string text = testkit::read_file(dst + "/f" + std::to_string(i));
            EXPECT_TRUE(text == "old" || text == data) << i;
            copied += text == data;
        }
        EXPECT_LT(copied, 400) << "the run was not interrupted";
        EXPECT_FALSE(leftovers(dst));
    }
}

TEST_F(LocalSync, NestedRootsAreRefused) {
    put(s + "/a", "x");
    put(s + "/inner/b", "y");
    for (auto [src, dst] :
         {std::pair{s, s + "/inner"}, {s + "/inner", s}, {s, s + "/"}, {s, s + "/new/deeper"}}) {
        synctest::Run r = sync({src, dst});
        EXPECT_EQ(r.status, 255) << src << " " << dst;
        EXPECT_NE(r.err.find("Error synching file directories"), std::string::npos);
    }
    EXPECT_EQ(tree(s).size(), 3u);
    EXPECT_FALSE(synctest::fs::exists(s + "/new"));
}

TEST_F(LocalSync, FailureExitsMinusOne) {
    synctest::Run r = sync({dir.sub("missing"), d});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Error synching file directories: No such file or directory"),
              std::string::npos);
}

TEST_F(LocalSync, ADaemonThatCannotRegisterExitsOne) {
    mkdir(s.c_str(), 0755);
    synctest::Run r = sync({"-daemon", s});  // this home has no router
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("Listening on port"), std::string::npos);
}

TEST_F(LocalSync, CommandLineFaultsPrintTheUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {s},                              // one directory
        {"-x", s, d},                     // unknown option
        {"-connect", "localhost", s, d},  // no port
        {"-connect", "localhost", "-port", "0", s, d},
        {"-connect", "localhost", "-port", "12x", s, d},
        {"--v", s, d},
        {"-daemon"},  // a daemon serves named directories only
        {"-host", "localhost", s, d},
    };
    for (const auto& args : cases) {
        synctest::Run r = sync(args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(r.err.find("Usage:\n kiv_sync_files"), std::string::npos) << r.err;
    }
}

}  // namespace
