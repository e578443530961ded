// kivdb check on real databases of the home's default server: the steps it
// announces, in their order, on a sound database, on one with a damaged
// page and on one whose index no longer matches its table.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "systest.h"

namespace {

// Where each piece stands in text, in the order given; npos for the first
// piece missing, or found only before its predecessor.
std::size_t find_in_order(const std::string& text, const std::vector<std::string>& pieces,
                          std::string* missing) {
    std::size_t at = 0;
    for (const auto& p : pieces) {
        std::size_t found = text.find(p, at);
        if (found == std::string::npos) {
            *missing = p;
            return found;
        }
        at = found + p.size();
    }
    return at;
}

class Check : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.ok());
        db = home.create_database("proj3");
        ASSERT_FALSE(db.empty());
    }

    // The server's file of the database.
    std::string database_file() {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(
                 home.path(), std::filesystem::directory_options::skip_permission_denied, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->path().filename() == "proj3.kdb") return it->path().string();
        return "";
    }

    systest::Home home;
    std::string db;
};

TEST_F(Check, ASoundDatabaseShowsEveryStepInOrder) {
    auto r = home.run({"bin/kivdb", "check", db});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::string missing;
    EXPECT_NE(
        find_in_order(
            r.out,
            {"Checking database " + db + "\n", "\nChecking Kestrion Database \"proj3\" on server ",
             "\n\nChecking Table Spaces ...\n", "\nChecking System Catalog Tables ...\n",
             "\nChecking Index Key Values ...\n", "\nChecking Number of Extents ...\n",
             "Skipping \"kdcheck -pe proj3\"\n", "\nChecking Default Index Existence ...\n",
             "\nChecking Database Consistency ...\n\n", " database " + db + " check finished.\n",
             "*\n* No inconsistencies found in ", " database checked out OK.\n"},
            &missing),
        std::string::npos)
        << "missing in order: " << missing << "\n"
        << r.out;
    // The steps that ran found nothing, so none of them is skipped.
    EXPECT_EQ(r.out.find("Skipping \"kdcheck -cD"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Skipping \"kdcheck -cc"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Skipping \"kdcheck -cI"), std::string::npos) << r.out;
}

TEST_F(Check, ADamagedPageIsOneErrorOfTheFirstTableSpace) {
    std::string file = database_file();
    ASSERT_FALSE(file.empty()) << "no database file under " << home.path();
    {
        // The last page only: the catalog and the rows the lock reads stay
        // readable.
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(0, std::ios::end);
        auto size = static_cast<std::size_t>(f.tellp());
        ASSERT_GT(size, 8192u);
        std::size_t from = (size - 1) / 4096 * 4096;
        f.seekp(static_cast<std::streamoff>(from));
        f << std::string(size - from, '\x5a');
        ASSERT_TRUE(f.good());
    }
    auto r = home.run({"bin/kivdb", "check", db});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    std::string missing;
    EXPECT_NE(
        find_in_order(r.out,
                      {"\n\nChecking Table Spaces ...\n",
                       "* Corruption found in table space attrib of Kestrion database proj3\n",
                       "* Corruption found in the table space of Kestrion database proj3\n",
                       "Skipping \"kdcheck -cD proj3\"\n", "\nChecking System Catalog Tables ...\n",
                       "\nChecking Index Key Values ...\n", "\nChecking Number of Extents ...\n",
                       " was left protected.\n"},
                      &missing),
        std::string::npos)
        << "missing in order: " << missing << "\n"
        << r.out << r.err;
    // The later steps see the same page: it is not counted again.
    EXPECT_EQ(r.out.find("table space relate"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Corruption found in the system catalog"), std::string::npos) << r.out;
    auto errors = r.out.find("database check found ");
    ASSERT_NE(errors, std::string::npos) << r.out;
    // As many errors as the page check's lines name, not that many per step.
    int counted = std::atoi(r.out.c_str() + errors + 21);
    EXPECT_GT(counted, 0);
    EXPECT_LT(counted, 6) << r.out;
}

// An index that no longer holds its table's keys: the file stays sound page
// by page, so only the index key check can find it.
TEST_F(Check, AnIndexThatNoLongerMatchesItsTableFailsTheCheck) {
    std::string file = database_file();
    ASSERT_FALSE(file.empty());
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &h), SQLITE_OK);
    // The index is told it covers another column than the one it was built on.
    char* msg = nullptr;
    int rc = sqlite3_exec(h,
                          "PRAGMA writable_schema=ON;"
                          "UPDATE sqlite_master SET sql = replace(sql, '(id)', '(owner)') "
                          "WHERE type = 'index' AND name = 'cv_id';",
                          nullptr, nullptr, &msg);
    EXPECT_EQ(rc, SQLITE_OK) << (msg ? msg : "");
    sqlite3_free(msg);
    sqlite3_close(h);
    auto r = home.run({"bin/kivdb", "check", db});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("* Corruption found in the index key values of Kestrion database proj3\n"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(r.out.find("Corruption found in table space"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("checked out OK"), std::string::npos) << r.out;
}

}  // namespace
