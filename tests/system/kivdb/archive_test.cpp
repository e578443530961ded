// Backup, restore, pack and unpack in a started home: a database with every
// kind of value, bindings, relations and files comes back row for row and
// byte for byte, and a failed run leaves what was there before.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "systest.h"
#include "testkit.h"

namespace {

using testkit::has;

std::string read(const std::string& path) {
    return testkit::read_file(path);
}

// The stream is a temporary that closes at the end of this statement, so the file is complete
// before the next command reads it. An existing file is cut and rewritten in place, which keeps
// its mode.
void write(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// The dump's field forms, written the way the dump tool writes them.
std::string text_field(const std::string& v) {
    // The length counts the value's own bytes, before escapes and line breaks are added:
    // "attr10001" becomes "tx9", the text and "te", each on its own line.
    std::string out = "tx" + std::to_string(v.size()) + "\n";
    for (std::size_t i = 0; i < v.size(); ++i) {
        // Breaks are counted in input bytes, so a line with escapes grows longer than 80
        // characters and an escape is never split. A value of 160 bytes gets one break, before
        // byte 80, and none after its last byte.
        if (i && i % 80 == 0) out += '\n';
        // With a signed char the UTF-8 bytes from 0x80 up would be negative, fall below 32 and be
        // escaped as control characters.
        unsigned char c = static_cast<unsigned char>(v[i]);
        if (c == '\\')
            out += "\\\\";
        else if (c < 32)
            out += '\\', out += static_cast<char>(c + 32);
        else
            out += static_cast<char>(c);
    }
    // An empty text keeps its length line and end mark, "tx0", a blank line and "te", unlike an
    // empty byte value, which has a form of its own.
    return out + "\nte\n";
}

std::string byte_field(const std::string& v) {
    // An empty value is the single line "bn", with no length and no end mark.
    if (v.empty()) return "bn\n";
    std::string out = "bi" + std::to_string(v.size()) + "\n";
    for (std::size_t i = 0; i < v.size(); ++i) {
        // Two letters stand for each byte, so 40 bytes fill a line of 80 letters.
        if (i && i % 40 == 0) out += '\n';
        unsigned char c = static_cast<unsigned char>(v[i]);
        // The high half comes first, each half as a letter from A to P: 0xC3 gives 12 and 3,
        // written "MD".
        out += static_cast<char>('A' + (c >> 4));
        out += static_cast<char>('A' + (c & 15));
    }
    return out + "\nbe\n";
}

// Each byte value once, 0 to 255, so a step that alters NULs, line ends or high bytes shows up.
// The counter is an int because a char could not count up to 256.
std::string all_bytes() {
    std::string b;
    for (int i = 0; i < 256; ++i) b += static_cast<char>(i);
    return b;
}

// Attribute rows with every kind of value, and relations between versions.
std::string enrich(std::string dump) {
    // The texts cover control characters, UTF-8, an empty value, a backslash after many wrapped
    // lines and an embedded NUL, which needs the explicit length 11 to survive. The "e" after \x9f
    // is spelled \x65 because a plain one would be read as a further hex digit.
    const std::vector<std::string> texts = {
        "line one\r\nline two\n", "Gr\xc3\xbc\xc3\x9f\x65 \xe2\x82\xac", "",
        std::string(5000, 'x') + "\\end", std::string("nul\0in text", 11)};
    std::string rows;
    int id = 10001;
    // The ids run from 10001 to 10005. The first row carries all 256 byte values in its byte
    // field; the others repeat their text there, so the empty text also yields a "bn" field.
    for (const auto& t : texts) {
        rows += "rs\ni:" + std::to_string(id) + "\n" + text_field("attr" + std::to_string(id)) +
                "i:7\n" + text_field(t) + byte_field(id == 10001 ? all_bytes() : t) +
                text_field(t.substr(0, 12)) + "i:-5\nf:2.5\ni:501\ni:0\nre\n";
        ++id;
    }
    // Replaces the first occurrence only. If the pattern is missing, the test is marked as failed
    // and the dump stays as it was, so the changes that follow are still tried.
    auto swap = [&](const std::string& from, const std::string& to) {
        auto at = dump.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) dump.replace(at, from.size(), to);
    };
    // The pattern is a table without rows, so this works only on the dump of a database whose
    // attrib is empty. The closing line must carry the new row count, here 5.
    swap("table attrib\ntblend attrib (0)\n",
         "table attrib\n" + rows + "tblend attrib (" + std::to_string(texts.size()) + ")\n");
    // The two relations run in opposite directions, 501 to 502 and 502 to 501, and one name holds
    // a non-ASCII letter.
    swap("table relate\ntblend relate (0)\n",
         "table relate\nrs\n" + text_field("uses") + "i:501\ni:502\ni:1\nre\nrs\n" +
             text_field("needs \xc3\xa9") + "i:502\ni:501\ni:2\nre\ntblend relate (2)\n");
    // 10010 lies above the highest id inserted, 10005.
    swap("s:attrib 0\n", "s:attrib 10010\n");
    return dump;
}

// The database's path stands in its control rows: one placeholder for it.
std::string normal(std::string dump, const std::string& db) {
    // The whole field is matched, not the bare path, because its first line holds the path's
    // length: two databases with paths of different lengths would otherwise still differ there.
    std::string field = text_field(db);
    // Each search starts again from the beginning. It ends because the placeholder does not
    // contain the field it replaces.
    for (auto at = dump.find(field); at != std::string::npos; at = dump.find(field))
        dump.replace(at, field.size(), "DBPATH\n");
    return dump;
}

// One name holds a blank and an ampersand, which would break a command that passed names through a
// shell unquoted.
const std::vector<std::string> kFiles = {"st_root/cache/obj1", "st_root/archive/a b&c", "pt/p1",
                                         "options/opt", "audit_log/2026.log"};

// Each test starts with a home of its own in which proj0 is filled, unprotected and given files.
// The tests send it through a command and hold the result against dump0 and kFiles, mostly by
// expect_same.
class Archives : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.ok());
        src = home.create_database("proj0", {"/e"});
        ASSERT_FALSE(src.empty());
        // This database is left without rows of its own so that its dump has the empty tables
        // enrich looks for. The enriched dump is then loaded into proj0.
        ASSERT_FALSE(home.create_database("model").empty());
        auto model = home.run({"bin/dbutil/kivdb_dump_kst", "model"});
        ASSERT_EQ(model.code, 0) << model.err;
        auto loaded = home.run({"bin/dbutil/kivdb_load_kst", "proj0"}, enrich(model.out));
        ASSERT_EQ(loaded.code, 0) << loaded.err;
        // The tests expect an unprotected database, and expect_same checks for that too.
        ASSERT_EQ(home.run({"bin/kivdb", "unprotect", src}).code, 0);
        for (const auto& f : kFiles) {
            std::string p = src + "/" + f;
            std::string dir = p.substr(0, p.rfind('/'));
            ASSERT_EQ(home.run({"/bin/mkdir", "-p", dir}).code, 0);
            // Each file ends with its own name, so two files with swapped contents would be
            // noticed.
            write(p, all_bytes() + f);
        }
        // The reference is what the database itself gives back after the load, not the text that
        // was loaded. The next line makes sure the added rows arrived; without it, a load that
        // dropped them would go unnoticed in later comparisons.
        dump0 = dump("proj0", src);
        ASSERT_TRUE(has(dump0, "needs \xc3\xa9")) << dump0.substr(0, 300);
    }

    // The name selects the database for the dump tool and db is the path to blank out, so both
    // must belong to the same database.
    std::string dump(const std::string& name, const std::string& db) {
        auto r = home.run({"bin/dbutil/kivdb_dump_kst", name});
        EXPECT_EQ(r.code, 0) << r.err;
        return normal(r.out, db);
    }

    // The database at db holds what proj0 holds.
    void expect_same(const std::string& name, const std::string& db) {
        // The dump is normalized with this database's own path. A restored copy whose control rows
        // still named the source path would keep that field and fail here.
        EXPECT_EQ(dump(name, db), dump0) << name;
        for (const auto& f : kFiles) EXPECT_EQ(read(db + "/" + f), all_bytes() + f) << db << f;
        EXPECT_FALSE(is_protected(db));
    }

    // Read from the database's markers, as users see it.
    bool is_protected(const std::string& db) {
        // Only this exact line counts as protected; any other output reads as unprotected.
        return home.run({"bin/kivdb", "info", db, "/k", "protect"}).out == "protected\n";
    }

    // The server address the active database list holds for a database.
    std::string url_of(const std::string& db) {
        // The result keeps its line end, so callers compare with "\n" at the end. A failed query
        // gives an empty string.
        auto r = home.run({"bin/kivdb", "info", db, "/k", "server_url"});
        return r.code == 0 ? r.out : "";
    }

    bool listed(const std::string& name) {
        // This is a substring search: with proj10 in the list, proj1 counts as listed too. A name
        // tested for absence must not be part of another name in the home.
        return has(home.run({"bin/dbutil/kivdb_names_kst"}).out, name);
    }

    systest::Home home;
    std::string src, dump0;
};

TEST_F(Archives, BackupRestoreGiveTheDatabaseBack) {
    std::string sbk = home.scratch() + "/b.sbk";
    auto b = home.run({"bin/kivdb", "backup", src, "/to", sbk, "/no_check"});
    ASSERT_EQ(b.code, 0) << b.out << b.err;
    // An ordinary compressed tar: the members in list order, the dump as
    // the dump program writes it, and no dump file left behind.
    auto list = home.run({"bin/util/bsdtar", "tf", sbk});
    ASSERT_EQ(list.code, 0) << list.err;
    auto at = [&](const std::string& m) { return list.out.find(m + "\n"); };
    EXPECT_LT(at("BKINFO"), at("DBdump")) << list.out;
    EXPECT_LT(at("DBdump"), at("st_root")) << list.out;
    // The member is written to standard output, so nothing is unpacked. It still names the source
    // path, hence src for the placeholder.
    auto member = home.run({"bin/util/bsdtar", "xOf", sbk, "DBdump"});
    EXPECT_EQ(normal(member.out, src), dump0);
    EXPECT_EQ(home.run({"/bin/gzip", "-t", sbk}).code, 0);
    struct stat st;
    EXPECT_NE(::stat((src + "/DBdump").c_str(), &st), 0);
    auto show = home.run({"bin/kivdb", "restore", sbk, "/show"});
    EXPECT_EQ(show.code, 0) << show.err;
    EXPECT_TRUE(has(show.out, "Database Path: " + src + "\n")) << show.out;

    std::string db1 = home.scratch() + "/proj1";
    auto r = home.run({"bin/kivdb", "restore", sbk, "/to", db1, "/url", "http://web:1"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    expect_same("proj1", db1);
    EXPECT_EQ(url_of(db1), "http://web:1\n");

    // Over it again: the database comes back, and a file of its directory
    // that no backup holds stays.
    ASSERT_EQ(home.run({"/bin/mkdir", db1 + "/notes"}).code, 0);
    write(db1 + "/notes/readme", "mine");
    // Without /overwrite the target would have to be absent; here it holds a database and a
    // foreign directory.
    auto over = home.run({"bin/kivdb", "restore", sbk, "/to", db1, "/overwrite"});
    ASSERT_EQ(over.code, 0) << over.out << over.err;
    expect_same("proj1", db1);
    EXPECT_EQ(read(db1 + "/notes/readme"), "mine");
    EXPECT_FALSE(has(read(db1 + "/BKINFO"), "BK_DBPATH=" + db1));

    // Through a mirror, which keeps the lock short.
    std::string mirror = home.scratch() + "/mirror";
    ASSERT_EQ(home.run({"/bin/mkdir", mirror}).code, 0);
    // A mirror of the files contradicts /no_files, so the pair ends with exit code 1.
    EXPECT_EQ(
        home.run({"bin/kivdb", "backup", src, "/to", sbk, "/no_files", "/synced_files", mirror})
            .code,
        1);
    // This writes to the same sbk again, so the restores below read the archive made through the
    // mirror.
    auto m =
        home.run({"bin/kivdb", "backup", src, "/to", sbk, "/no_check", "/synced_files", mirror});
    ASSERT_EQ(m.code, 0) << m.out << m.err;
    std::string db11 = home.scratch() + "/proj11";
    auto rm = home.run({"bin/kivdb", "restore", sbk, "/to", db11});
    ASSERT_EQ(rm.code, 0) << rm.out << rm.err;
    expect_same("proj11", db11);

    // Without /to the database goes back where it was.
    ASSERT_EQ(home.run({"bin/kivdb", "delete", src, "/y"}).code, 0);
    auto back = home.run({"bin/kivdb", "restore", sbk});
    ASSERT_EQ(back.code, 0) << back.out << back.err;
    expect_same("proj0", src);
}

TEST_F(Archives, PackUnpackThroughAFileAndAPipe) {
    std::string cpk = home.scratch() + "/p.cpk";
    auto p = home.run({"bin/kivdb", "pack", src, "/to", cpk, "/z", "9"});
    ASSERT_EQ(p.code, 0) << p.out << p.err;
    std::string db2 = home.scratch() + "/proj2";
    auto u = home.run({"bin/kivdb", "unpack", cpk, "/to", db2, "/url", "http://web:2"});
    ASSERT_EQ(u.code, 0) << u.out << u.err;
    expect_same("proj2", db2);
    EXPECT_EQ(url_of(db2), "http://web:2\n");

    // With "-" the archive itself takes standard output, so messages must go to standard error or
    // they would corrupt it.
    auto piped = home.run({"bin/kivdb", "pack", src, "/to", "-"});
    ASSERT_EQ(piped.code, 0) << piped.err;
    EXPECT_TRUE(has(piped.err, "is packed")) << piped.err;
    std::string db3 = home.scratch() + "/proj3";
    auto u3 = home.run({"bin/kivdb", "unpack", "-", "/to", db3}, piped.out);
    ASSERT_EQ(u3.code, 0) << u3.out << u3.err;
    expect_same("proj3", db3);
}

TEST_F(Archives, DumpLoadThroughAFileAndAPipe) {
    std::string dmp = home.scratch() + "/d.dmp";
    auto d = home.run({"bin/kivdb", "dump", src, "/to", dmp});
    ASSERT_EQ(d.code, 0) << d.out << d.err;
    std::string db5 = home.scratch() + "/proj5";
    auto l = home.run({"bin/kivdb", "load", dmp, "/to", db5, "/url", "http://web:5"});
    ASSERT_EQ(l.code, 0) << l.out << l.err;
    // Only the rows are compared, because a dump carries none of the database's files.
    EXPECT_EQ(dump("proj5", db5), dump0);
    EXPECT_EQ(url_of(db5), "http://web:5\n");

    auto piped = home.run({"bin/kivdb", "dump", src, "/to", "-"});
    ASSERT_EQ(piped.code, 0) << piped.err;
    EXPECT_EQ(normal(piped.out, src), dump0);
    // Both words mean standard input to load.
    for (const char* word : {"stdin", "-"}) {
        std::string db = home.scratch() + "/p" + (word[0] == '-' ? "dash" : "stdin");
        auto r = home.run({"bin/kivdb", "load", word, "/to", db}, piped.out);
        ASSERT_EQ(r.code, 0) << word << r.out << r.err;
        EXPECT_EQ(dump(db.substr(db.rfind('/') + 1), db), dump0) << word;
    }
    // The server's own unload format, through kddump and kdload.
    std::string odp = home.scratch() + "/d.odp";
    auto kd = home.run({"bin/kivdb", "kddump", src, "/to", odp});
    ASSERT_EQ(kd.code, 0) << kd.out << kd.err;
    std::string db10 = home.scratch() + "/proj10";
    auto kl = home.run({"bin/kivdb", "kdload", odp, "/to", db10});
    ASSERT_EQ(kl.code, 0) << kl.out << kl.err;
    EXPECT_EQ(dump("proj10", db10), dump0);
    // The word that load accepts as standard input ends kdload with exit code 1.
    EXPECT_EQ(home.run({"bin/kivdb", "kdload", "stdin", "/to", db10}).code, 1);

    // A cut dump loads nothing and leaves no database behind.
    std::string db6 = home.scratch() + "/proj6";
    EXPECT_NE(home.run({"bin/kivdb", "load", "-", "/to", db6}, piped.out.substr(0, 2000)).code, 0);
    EXPECT_FALSE(listed("proj6"));
}

// Archives from elsewhere are vetted whole before anything is made: every
// spelling of the files the creation writes, names outside the database,
// and links that lead out of it, by their text or through another link.
TEST_F(Archives, HostileMembersAreRefused) {
    std::string dir = home.scratch() + "/evil";
    ASSERT_EQ(home.run({"/bin/mkdir", "-p", dir + "/db", dir + "/deep/er"}).code, 0);
    write(dir + "/db/DBINFO", "PLATFORM=UNIX\nDBPATH=/etc\n");
    write(dir + "/DBdump.Z", "x");
    std::filesystem::create_symlink("/etc", dir + "/st_root");
    // Seen from deep/er, the first ".." reaches deep, the second the archive's root and the third
    // the directory above it. Two steps would still have stayed inside.
    std::filesystem::create_symlink("../../..", dir + "/deep/er/up");
    std::filesystem::create_symlink(".", dir + "/here");
    // By its text "here/.." cancels out to the root itself. Since here is a link to the root,
    // following it and then going up one step ends outside, so only resolving the links in turn
    // shows it.
    std::filesystem::create_symlink("here/..", dir + "/pt");
    struct Case {
        std::vector<std::string> tar;
        const char* member;
        const char* why;
    } cases[] = {
        {{"-s", ",^,../,", "DBdump.Z"}, "../DBdump.Z", "which is refused"},
        {{"-s", ",^," + home.scratch() + "/,", "DBdump.Z"}, "DBdump.Z", "which is refused"},
        {{"DBdump.Z", "db/DBINFO"}, "db/DBINFO", "which is refused"},
        {{"-s", ",^db/DBINFO$,db//DBINFO,", "DBdump.Z", "db/DBINFO"},
         "db//DBINFO",
         "which is refused"},
        {{"-s", ",^db/DBINFO$,./db/./kestriondb,", "DBdump.Z", "db/DBINFO"},
         "db/./kestriondb",
         "which is refused"},
        {{"DBdump.Z", "st_root"}, "st_root -> /etc", "points outside"},
        {{"DBdump.Z", "deep"}, "deep/er/up -> ../../..", "points outside"},
        {{"DBdump.Z", "here", "pt"}, "pt -> here/..", "points outside"},
    };
    std::string db9 = home.scratch() + "/proj9";
    for (const auto& c : cases) {
        // The leading slash of an absolute name survives only with -P. Each case adds its own -s
        // renames and then the members, taken relative to dir.
        std::vector<std::string> argv{"bin/util/bsdtar", "cf", "-", "-P", "-C", dir};
        argv.insert(argv.end(), c.tar.begin(), c.tar.end());
        auto tar = home.run(argv);
        ASSERT_EQ(tar.code, 0) << tar.err;
        auto zipped = home.run({"bin/util/kiv_zip"}, tar.out);
        std::string cpk = home.scratch() + "/evil.cpk";
        write(cpk, zipped.out);
        auto u = home.run({"bin/kivdb", "unpack", cpk, "/to", db9});
        // The member text only labels a failure; what is checked is the reason on standard error,
        // the database list and the file system.
        EXPECT_NE(u.code, 0) << c.member;
        EXPECT_TRUE(has(u.err, c.why)) << c.member << u.err;
        EXPECT_FALSE(listed("proj9")) << c.member;
        struct stat st;
        // lstat also sees a dangling link, so not even that may be left at the path.
        EXPECT_NE(::lstat(db9.c_str(), &st), 0) << c.member;
    }
    // A backup is vetted by the same rules.
    write(dir + "/BKINFO",
          "BK_VERSION=1.0\nBK_PLATFORM=WINDOWS_NT\nBK_DATABASE=kestrion\nBK_DBSERVERNAME=x\n"
          "BK_HOSTNAME=x\nBK_DBPATH=" +
              db9 + "\nBK_NO_FILES=No\nBK_FORMAT=platform_independent\n");
    write(dir + "/DBdump", "x");
    // The rename gives db/DBINFO a doubled slash and another file's name, while BKINFO and DBdump
    // stay in front as in a real backup.
    auto tar = home.run({"bin/util/bsdtar", "cf", "-", "-C", dir, "-s",
                         ",^db/DBINFO$,db//kestriondb,", "BKINFO", "DBdump", "db/DBINFO"});
    ASSERT_EQ(tar.code, 0) << tar.err;
    std::string sbk = home.scratch() + "/evil.sbk";
    write(sbk, home.run({"bin/util/kiv_zip"}, tar.out).out);
    // No /to is given, so the target is the BK_DBPATH written above, db9, and proj9 is the name to
    // look for.
    auto r = home.run({"bin/kivdb", "restore", sbk});
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(has(r.err, "db//kestriondb, which is refused")) << r.err;
    EXPECT_FALSE(listed("proj9"));
}

// The largest value a database holds goes through backup and restore; one
// byte more is refused by the loader, as the database would refuse it.
TEST_F(Archives, TheLargestValueADatabaseHoldsLoadsBack) {
    // This is 67108864 - 4096 = 67104768 bytes.
    const std::size_t largest = (64u << 20) - 4096;  // the row's other columns fit beside it
    auto model = home.run({"bin/dbutil/kivdb_dump_kst", "model"});
    ASSERT_EQ(model.code, 0) << model.err;
    auto with_value = [&](const std::string& value) {
        // A fresh copy each time, so the same model serves both the value that fits and the one
        // that does not.
        std::string dump = model.out;
        std::string row = "rs\ni:10001\n" + text_field("big") + "i:7\n" + text_field(value) +
                          "bn\n" + text_field("b") + "i:-5\nf:2.5\ni:501\ni:0\nre\n";
        const std::string empty = "table attrib\ntblend attrib (0)\n";
        auto at = dump.find(empty);
        EXPECT_NE(at, std::string::npos);
        dump.replace(at, empty.size(), "table attrib\n" + row + "tblend attrib (1)\n");
        return dump;
    };
    std::string db8 = home.scratch() + "/proj8";
    ASSERT_EQ(home.run({"bin/kivdb", "create", db8, "/e"}).code, 0);
    auto loaded =
        home.run({"bin/dbutil/kivdb_load_kst", "proj8"}, with_value(std::string(largest, 'v')));
    ASSERT_EQ(loaded.code, 0) << loaded.err;
    ASSERT_EQ(home.run({"bin/kivdb", "unprotect", db8}).code, 0);
    std::string sbk = home.scratch() + "/big.sbk";
    auto b = home.run({"bin/kivdb", "backup", db8, "/to", sbk, "/no_check"});
    ASSERT_EQ(b.code, 0) << b.out << b.err;
    // Over itself: the dbspace holds one such database, not two.
    std::string before = dump("proj8", db8);
    auto r = home.run({"bin/kivdb", "restore", sbk, "/to", db8, "/overwrite"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // A plain comparison keeps a mismatch from printing two dumps of some 64 MB each, as EXPECT_EQ
    // would.
    EXPECT_TRUE(dump("proj8", db8) == before);
    // The space is needed again for the load below.
    ASSERT_EQ(home.run({"bin/kivdb", "delete", db8, "/y"}).code, 0);

    std::string db10 = home.scratch() + "/proj10";
    ASSERT_EQ(home.run({"bin/kivdb", "create", db10, "/e"}).code, 0);
    // The value is 67108865 bytes, over 64 MiB even without the row's other columns.
    auto over = home.run({"bin/dbutil/kivdb_load_kst", "proj10"},
                         with_value(std::string((64u << 20) + 1, 'v')));
    EXPECT_NE(over.code, 0);
}

// A database path with blanks: the backup's description keeps it whole, so
// a restore without /to goes back to that path and nowhere else.
TEST_F(Archives, APathWithBlanksComesBackToItself) {
    // The blank sits in the parent directory, so a path cut at it would end in "with". The last
    // check of this test looks for exactly that.
    std::string parent = home.scratch() + "/with blank";
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
    std::string db5 = parent + "/proj5", sbk = home.scratch() + "/b5.sbk";
    ASSERT_EQ(home.run({"bin/kivdb", "copy", src, db5}).code, 0);
    auto b = home.run({"bin/kivdb", "backup", db5, "/to", sbk, "/no_check"});
    ASSERT_EQ(b.code, 0) << b.out << b.err;
    ASSERT_EQ(home.run({"bin/kivdb", "delete", db5, "/y"}).code, 0);
    auto shown = home.run({"bin/kivdb", "restore", sbk, "/show"});
    EXPECT_TRUE(has(shown.out, "Database Path: " + db5 + "\n")) << shown.out;
    auto r = home.run({"bin/kivdb", "restore", sbk});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    expect_same("proj5", db5);
    struct stat st;
    EXPECT_NE(::lstat((home.scratch() + "/with").c_str(), &st), 0);
}

// Refusals that keep a command to what it named.
TEST_F(Archives, CopyIntoItselfAndAMalformedSchemaAreRefused) {
    // The second path leaves st_root again and means src/sub2, so it lies inside the source only
    // once the ".." is resolved.
    for (const std::string& inside : {src + "/sub", src + "/st_root/../sub2"}) {
        auto c = home.run({"bin/kivdb", "copy", src, inside});
        EXPECT_NE(c.code, 0) << inside;
        EXPECT_TRUE(has(c.err, "lies inside the source database")) << c.err;
        struct stat st;
        EXPECT_NE(::lstat(inside.c_str(), &st), 0);
    }
    // The path through the link does not begin with src, yet leads into it.
    std::filesystem::create_symlink(src, home.scratch() + "/alias");
    EXPECT_NE(home.run({"bin/kivdb", "copy", src, home.scratch() + "/alias/sub3"}).code, 0);
    EXPECT_FALSE(listed("sub"));
    EXPECT_FALSE(listed("sub3"));

    auto before = home.run({"bin/kivdb", "info", src, "/k", "schema"}).out;
    // Letters, nothing at all, a letter among digits and too many digits are each refused, and the
    // stored value must stay as it was.
    for (const char* bad : {"abc", "", "01x4", "1234567"}) {
        auto r = home.run({"bin/kivdb", "info", src, "/k", "schema", "/v", bad});
        EXPECT_NE(r.code, 0) << bad;
        EXPECT_TRUE(has(r.err, "must be a schema version number")) << bad << r.err;
    }
    EXPECT_EQ(home.run({"bin/kivdb", "info", src, "/k", "schema"}).out, before);
    EXPECT_EQ(home.run({"bin/kivdb", "info", src, "/k", "schema", "/v", "0113"}).code, 0);
    // The leading zero comes back, so the number is kept as text.
    EXPECT_EQ(home.run({"bin/kivdb", "info", src, "/k", "schema"}).out, "0113\n");
}

TEST_F(Archives, CopyMakesASecondDatabase) {
    std::string db7 = home.scratch() + "/proj7";
    auto c = home.run({"bin/kivdb", "copy", src, db7, "/url", "http://web:7"});
    ASSERT_EQ(c.code, 0) << c.out << c.err;
    expect_same("proj7", db7);
    EXPECT_EQ(url_of(db7), "http://web:7\n");
    // Deleting it takes it off the list again.
    ASSERT_EQ(home.run({"bin/kivdb", "delete", db7, "/y"}).code, 0);
    EXPECT_EQ(url_of(db7), "");
    // Without a web server the home has no default address: a warning only.
    auto plain = home.run({"bin/kivdb", "copy", src, db7});
    // Failing to list the copy is not a failure of the copy: the exit code stays 0 and the
    // database can still be queried by its path.
    ASSERT_EQ(plain.code, 0) << plain.out << plain.err;
    EXPECT_TRUE(has(plain.err, "Failed to add the database to the active database list."))
        << plain.err;
    EXPECT_TRUE(has(home.run({"bin/kivdb", "info", db7, "/k", "dbpath"}).out, db7));
    EXPECT_EQ(dump("proj0", src), dump0);
    // The target exists by now, so a second copy must not replace it.
    EXPECT_NE(home.run({"bin/kivdb", "copy", src, db7}).code, 0);
}

TEST_F(Archives, CheckBeforeBackupAndPack) {
    auto ok = home.run({"bin/kivdb", "check", src});
    EXPECT_EQ(ok.code, 0) << ok.out << ok.err;
    EXPECT_TRUE(has(ok.out, "database checked out OK.")) << ok.out;
    auto skipped = home.run({"bin/kivdb", "check", src, "/c"});
    EXPECT_EQ(skipped.code, 0) << skipped.out << skipped.err;
    EXPECT_TRUE(has(skipped.out, "Skip database-level checks")) << skipped.out;
    // The two options exclude each other.
    EXPECT_EQ(home.run({"bin/kivdb", "check", src, "/d", "/c"}).code, 1);

    std::string sbk = home.scratch() + "/checked.sbk";
    // The check runs here because /no_check is absent; pack below is asked for it with /check.
    auto b = home.run({"bin/kivdb", "backup", src, "/to", sbk});
    EXPECT_EQ(b.code, 0) << b.out << b.err;
    // Given a directory, pack names the archive after the database, proj0.cpk.
    auto p = home.run({"bin/kivdb", "pack", src, "/to", home.scratch(), "/check"});
    EXPECT_EQ(p.code, 0) << p.out << p.err;
    EXPECT_TRUE(has(p.out, home.scratch() + "/proj0.cpk")) << p.out;
    EXPECT_FALSE(is_protected(src));
}

// A check that finds damage still lets the backup be written, and says so
// by its exit code.
TEST_F(Archives, AFailedCheckStillWritesTheBackup) {
    // The dump is taken from proj0, not from model, because a row of attrib is needed to damage.
    auto model = home.run({"bin/dbutil/kivdb_dump_kst", "proj0"});
    ASSERT_EQ(model.code, 0) << model.err;
    std::string damaged = model.out;
    // These lines end an attribute row. The relation rows have 1, 2 or 502 after 501, so they
    // cannot match.
    auto at = damaged.find("i:501\ni:0\nre\n");
    ASSERT_NE(at, std::string::npos);
    // Only the five characters "i:501" are replaced; the rest of the match stays.
    damaged.replace(at, 5, "i:99999");  // an attribute of no version
    std::string db = home.scratch() + "/dangling";
    ASSERT_EQ(home.run({"bin/kivdb", "create", db, "/e"}).code, 0);
    auto loaded = home.run({"bin/dbutil/kivdb_load_kst", "dangling"}, damaged);
    // The loader takes the dangling reference without complaint, which leaves it to the check to
    // find.
    ASSERT_EQ(loaded.code, 0) << loaded.err;
    ASSERT_EQ(home.run({"bin/kivdb", "unprotect", db}).code, 0);
    EXPECT_EQ(home.run({"bin/kivdb", "check", db}).code, 1);

    std::string sbk = home.scratch() + "/dangling.sbk";
    auto b = home.run({"bin/kivdb", "backup", db, "/to", sbk});
    EXPECT_EQ(b.code, 1) << b.out << b.err;
    struct stat st;
    ASSERT_EQ(::stat(sbk.c_str(), &st), 0) << b.out << b.err;
    // The damage does not keep the archive from being restored.
    auto r = home.run({"bin/kivdb", "restore", sbk, "/to", home.scratch() + "/restored"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    // Damage found keeps users away until it is repaired.
    EXPECT_TRUE(is_protected(db));
}

TEST_F(Archives, MaintenanceInPlace) {
    // A repair always leaves the database unprotected, even a protected one.
    ASSERT_EQ(home.run({"bin/kivdb", "protect", src}).code, 0);
    // An empty index name is every index: each is rebuilt once, quietly.
    auto index = home.run({"bin/kivdb", "repair", src, "/i", "", "/y"});
    EXPECT_EQ(index.code, 0) << index.out << index.err;
    EXPECT_TRUE(has(index.out, "is repaired")) << index.out;
    EXPECT_FALSE(has(index.out + index.err, "ERROR")) << index.out << index.err;
    EXPECT_FALSE(has(index.out + index.err, "-319")) << index.out << index.err;
    EXPECT_FALSE(is_protected(src));
    auto table = home.run({"bin/kivdb", "repair", src, "/t", "relate", "/y"});
    EXPECT_EQ(table.code, 0) << table.out << table.err;
    // Without /y the repair asks first; "n" ends it with exit code 1.
    auto asked = home.run({"bin/kivdb", "repair", src, "/t", "relate"}, "n\n");
    EXPECT_EQ(asked.code, 1);
    EXPECT_TRUE(has(asked.out, "Command terminated by the user.")) << asked.out;
    // A repair takes a table or an index, not both.
    EXPECT_EQ(home.run({"bin/kivdb", "repair", src, "/t", "relate", "/i", "x"}).code, 1);
    // None of the repairs may have changed a row.
    EXPECT_EQ(dump("proj0", src), dump0);

    auto stats = home.run({"bin/kivdb", "update_statistics", src, "/low"});
    EXPECT_EQ(stats.code, 0) << stats.out << stats.err;
    EXPECT_FALSE(has(stats.out, "be patient")) << stats.out;
    auto update = home.run({"bin/kivdb", "update", src});
    EXPECT_EQ(update.code, 0) << update.out << update.err;
    auto upgrade = home.run({"bin/kivdb", "upgrade", "/w", src});
    EXPECT_EQ(upgrade.code, 0) << upgrade.out << upgrade.err;
    EXPECT_TRUE(has(upgrade.out, "Database schema update completed successfully.")) << upgrade.out;
    EXPECT_EQ(home.run({"bin/kivdb", "upgrade", home.scratch() + "/missing"}).code, 1);
    auto binvals = home.run({"bin/kivdb", "clr_binvals", src});
    EXPECT_EQ(binvals.code, 0) << binvals.out << binvals.err;
    EXPECT_TRUE(has(binvals.out, "Successfully cleared the values in")) << binvals.out;
}

TEST_F(Archives, FailuresLeaveWhatWasThere) {
    std::string sbk = home.scratch() + "/b.sbk", cpk = home.scratch() + "/p.cpk";
    ASSERT_EQ(home.run({"bin/kivdb", "backup", src, "/to", sbk, "/no_check"}).code, 0);
    ASSERT_EQ(home.run({"bin/kivdb", "pack", src, "/to", cpk}).code, 0);
    std::string dmp = home.scratch() + "/d.dmp";
    ASSERT_EQ(home.run({"bin/kivdb", "dump", src, "/to", dmp}).code, 0);
    std::string good_sbk = read(sbk), good_cpk = read(cpk), good_dmp = read(dmp);

    // A cut archive: nothing is made, and an existing database is kept.
    std::string cut = home.scratch() + "/cut.sbk";
    write(cut, good_sbk.substr(0, good_sbk.size() / 2));
    std::string db4 = home.scratch() + "/proj4";
    EXPECT_NE(home.run({"bin/kivdb", "restore", cut, "/to", db4}).code, 0);
    EXPECT_FALSE(listed("proj4"));
    struct stat st;
    EXPECT_NE(::stat(db4.c_str(), &st), 0);
    // The cut must be noticed before the existing database is touched, because src has to come
    // through with rows, files and state intact.
    auto over = home.run({"bin/kivdb", "restore", cut, "/to", src, "/overwrite"});
    EXPECT_NE(over.code, 0);
    expect_same("proj0", src);
    std::string cutp = home.scratch() + "/cut.cpk";
    // Only the last 100 bytes are missing, so almost all of the archive reads well and the damage
    // shows at the very end.
    write(cutp, good_cpk.substr(0, good_cpk.size() - 100));
    EXPECT_NE(home.run({"bin/kivdb", "unpack", cutp, "/to", db4}).code, 0);
    EXPECT_NE(home.run({"bin/kivdb", "unpack", "-", "/to", db4}, good_cpk.substr(0, 300)).code, 0);
    EXPECT_FALSE(listed("proj4"));
    EXPECT_NE(::stat(db4.c_str(), &st), 0);

    // A failing dump: the pack and the backup fail, the old archives stay,
    // and the database is not left protected.
    write(home.file("bin/dbutil/kivdb_dump_kst"), "#!/bin/sh\necho partial\nexit 3\n");
    auto p = home.run({"bin/kivdb", "pack", src, "/to", cpk});
    EXPECT_NE(p.code, 0) << p.out;
    auto b = home.run({"bin/kivdb", "backup", src, "/to", sbk, "/no_check"});
    EXPECT_NE(b.code, 0) << b.out;
    EXPECT_NE(home.run({"bin/kivdb", "dump", src, "/to", dmp}).code, 0);
    // The failed commands were given the paths of the good files, so a target may be replaced only
    // after the new content is complete.
    EXPECT_EQ(read(dmp), good_dmp);
    EXPECT_EQ(read(cpk), good_cpk);
    EXPECT_EQ(read(sbk), good_sbk);
    EXPECT_FALSE(is_protected(src));
    EXPECT_NE(::stat((src + "/DBdump.Z").c_str(), &st), 0);
    std::string db8 = home.scratch() + "/proj8";
    // A copy needs the dump as well, and its failure must leave neither a directory nor a list
    // entry.
    EXPECT_NE(home.run({"bin/kivdb", "copy", src, db8}).code, 0);
    EXPECT_NE(::stat(db8.c_str(), &st), 0);
    EXPECT_FALSE(listed("proj8"));
}

}  // namespace
