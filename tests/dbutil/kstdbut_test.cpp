#include "dbutil/kstdbut.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/scramble.h"
#include "dbu_fixture.h"
#include "dbutil/kstrenv.h"
#include "platform/host.h"

namespace dbu_test {
namespace {

using DbuNaming = DbuTest;

TEST_F(DbuNaming, CreateDatabaseName) {
    struct Case {
        const char* path;
        const char* server;
        std::size_t size;
        const char* want;  // nullptr: refused
    } cases[] = {
        {"/data/proj1", "srv", 512, "proj1@srv"},
        {"/data/proj1/", "srv", 512, "proj1@srv"},
        {"/data/proj1", "srv", 10, "proj1@srv"},  // exactly enough
        {"/data/proj1", "srv", 9, nullptr},
        {"/data/my proj", "srv", 512, nullptr},  // white space could not be read back
        {"/data/p;drop", "srv", 512, nullptr},
        {"/data/proj1", "s'rv", 512, nullptr},
        {"/data/proj1", "", 512, nullptr},
        {"/", "srv", 512, nullptr},
    };
    testkit::CaptureFd err(2);
    for (const auto& c : cases) {
        auto got = Kstdbut_create_database_name(c.path, c.server, c.size);
        if (c.want) {
            EXPECT_EQ(got.value_or("-"), c.want) << c.path;
        } else {
            EXPECT_FALSE(got) << c.path << " " << c.server;
        }
    }
    std::string out = err.finish();
    EXPECT_NE(out.find("Bufsize too small for database name (9)"), std::string::npos);
}

TEST_F(DbuNaming, StoredNameIsChecked) {
    std::string db = home.path() + "/p";
    ASSERT_EQ(mkdir(db.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((db + "/db").c_str(), 0700), 0);
    testkit::CaptureFd err(2);
    EXPECT_FALSE(Kstdbut_get_dbname(db));  // no file
    dbi_test::write_file(db + "/db/kestriondb", "  \n");
    EXPECT_FALSE(Kstdbut_get_dbname(db));
    dbi_test::write_file(db + "/db/kestriondb", "proj1@tsrv\n");
    EXPECT_EQ(Kstdbut_get_dbname(db).value_or(""), "proj1@tsrv");
    EXPECT_EQ(Kstdbut_db_server(db).value_or(""), "tsrv");
    EXPECT_TRUE(kstdbut_init_db(db));
    dbi_test::write_file(db + "/db/kestriondb", "proj1\n");
    EXPECT_FALSE(Kstdbut_db_server(db));
    dbi_test::write_file(db + "/db/kestriondb", "proj1@x';drop\n");
    EXPECT_FALSE(Kstdbut_get_dbname(db));
    std::string out = err.finish();
    EXPECT_NE(out.find("Cannot open file " + db + "/db/kestriondb."), std::string::npos);
    EXPECT_NE(out.find("Cannot read from file"), std::string::npos);
    EXPECT_NE(out.find("is not valid"), std::string::npos);
}

TEST_F(DbuNaming, SetupServer) {
    testkit::CaptureFd err(2);
    EXPECT_FALSE(Kstdbut_setup_server(""));
    EXPECT_FALSE(Kstdbut_setup_server("a b"));
    EXPECT_FALSE(Kstdbut_setup_server("nokey"));  // no key and no main server
    std::string kdir = home.path() + "/kestrion";
    ASSERT_EQ(rmdir(kdir.c_str()), 0);
    EXPECT_FALSE(Kstdbut_setup_server("tsrv"));
    ASSERT_EQ(mkdir(kdir.c_str(), 0700), 0);
    std::string out = err.finish();
    EXPECT_NE(out.find("A database server was not specified"), std::string::npos);
    EXPECT_NE(out.find("may hold only letters, digits"), std::string::npos);
    EXPECT_NE(out.find("Cannot get name of main database server computer."), std::string::npos);
    EXPECT_NE(out.find("Kestrion database path " + kdir + " does not exist"), std::string::npos);
    ASSERT_TRUE(Kstdbut_setup_server("tsrv"));
    EXPECT_EQ(sqlrt_getenv("WIN32HOST").value_or(""), "localhost");
    EXPECT_EQ(sqlrt_getenv("KESTRIONDIR").value_or(""), home.path() + "/kestrion");
    EXPECT_TRUE(Kstdbut_setup_server("other"));  // set up once per process
    EXPECT_EQ(Kstdbut_server_user(), "kestrion");
}

TEST_F(DbuNaming, InitByNameUsesDefaultServer) {
    EXPECT_TRUE(kstdbut_init_db_server("proj1"));
    EXPECT_EQ(sqlrt_getenv("KESTRIONSERVER").value_or(""), "tsrv");
    kstdbut_reset();
    testkit::CaptureFd err(2);
    EXPECT_FALSE(kstdbut_init_db_server("proj1@bad;name"));
    EXPECT_NE(err.finish().find("Could not create connection initilization structures for "
                                "database proj1@bad;name."),
              std::string::npos);
}

}  // namespace
}  // namespace dbu_test

namespace dbu_test {
namespace {

TEST(DbuNamingRules, ServerOfComputer) {
    EXPECT_EQ(kstdbut_server_of_computer("9Build-Host_A"), "abuild_host_a");
    EXPECT_EQ(kstdbut_server_of_computer("Alpha"), "alpha");
    EXPECT_EQ(kstdbut_server_of_computer("abcdefghijklmnopqrstuvwxyz").size(), 18u);
}

// The installation is recorded under the server form of the computer name:
// the one that creates it and the ones that look it up must agree, whatever
// the environment says.
TEST(DbuNamingRules, ThisComputersServerNameIsTheSameEverywhere) {
    testkit::ScopedEnv elsewhere("COMPUTERNAME", "elsewhere");
    auto computer = host_computer_name();
    ASSERT_TRUE(computer);
    EXPECT_EQ(SrvUtil_GetServerName(), kstdbut_server_of_computer(*computer));
    EXPECT_EQ(SrvUtil_GetServerName(), prod_GetLocalKstServerName());
}

TEST(DbuNamingRules, FileValue) {
    testkit::TempDir dir;
    std::string path = dir.path() + "/DBINFO";
    dbi_test::write_file(path, "A=1 ORACLE_HOMEX=2\nORACLE_HOME=/opt/o  B=3\n");
    std::FILE* f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Kstdbut_file_value(f, "ORACLE_HOME").value_or(""), "/opt/o");
    EXPECT_FALSE(Kstdbut_file_value(f, "A"));  // read on from where it stopped
    std::fclose(f);
}

TEST(DbuNamingRules, LocalhostAddress) {
    EXPECT_EQ(kstdbut_host_ip("localhost").value_or(""), "127.0.0.1");
}

TEST_F(DbuNaming, ServerKeysWrittenOnlyWhenNeeded) {
    const std::string key = "SOFTWARE\\KESTRION\\KDHOSTS\\newsrv";
    ASSERT_TRUE(kstdbut_set_server_keys("newsrv", "hosta"));
    auto read = [&](const char* name) {
        return Registry_Read("", HKEY_LOCAL_MACHINE, key, name, 256).value_or("-");
    };
    EXPECT_EQ(read("HOST"), "hosta");
    EXPECT_EQ(read("PROTOCOL"), "kqsoctcp");
    EXPECT_EQ(read("SERVICE"), "turbo");
    EXPECT_EQ(read("OPTIONS"), "");
    ASSERT_TRUE(Registry_Write("", HKEY_LOCAL_MACHINE, key, "PROTOCOL", REG_SZ, "KQSOCTCP"));
    ASSERT_TRUE(Registry_Write("", HKEY_LOCAL_MACHINE, key, "OPTIONS", REG_SZ, "x"));
    ASSERT_TRUE(kstdbut_set_server_keys("newsrv", "hostb"));
    EXPECT_EQ(read("HOST"), "hostb");
    EXPECT_EQ(read("PROTOCOL"), "KQSOCTCP");  // differs only in case
    EXPECT_EQ(read("OPTIONS"), "x");
    EXPECT_EQ(Kstdbut_server_host("newsrv").value_or(""), "hostb");
}

}  // namespace
}  // namespace dbu_test

namespace dbu_test {
namespace {

TEST_F(DbuNaming, OracleEnvironment) {
    testkit::ScopedEnv oh("ORACLE_HOME", nullptr);
    testkit::ScopedEnv sid("ORACLE_SID", nullptr);
    std::string db = home.path() + "/p";
    ASSERT_EQ(mkdir(db.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((db + "/db").c_str(), 0700), 0);
    testkit::CaptureFd err(2);
    EXPECT_FALSE(kstdbut_set_oracle_env(db, "orcl"));
    dbi_test::write_file(db + "/db/DBINFO", "X=1\n");
    EXPECT_FALSE(kstdbut_set_oracle_env(db, "orcl"));
    dbi_test::write_file(db + "/db/DBINFO", "ORACLE_HOME=/opt/o\n");
    EXPECT_TRUE(kstdbut_set_oracle_env(db, "orcl"));
    EXPECT_STREQ(getenv("ORACLE_HOME"), "/opt/o");
    EXPECT_STREQ(getenv("ORACLE_SID"), "orcl");
    dbi_test::write_file(db + "/db/kestriondb", "proj1@tsrv\n");
    EXPECT_FALSE(Kstdbut_reset_oracle_password(db));
    std::string out = err.finish();
    EXPECT_NE(out.find("Cannot open file " + db + "/db/DBINFO. to read"), std::string::npos);
    EXPECT_NE(out.find("ORACLE_HOME does not exist in"), std::string::npos);
    EXPECT_NE(out.find("Could not connect to Oracle database."), std::string::npos);
}

TEST_F(DbuNaming, SetupServerTakesTheRegisteredAdministrator) {
    static bool available = true;
    kstdbut_set_admin_source([]() -> std::optional<KstAdminAccount> {
        if (!available) return std::nullopt;
        return KstAdminAccount{"dom", "admin1", "pw1"};
    });
    available = false;
    testkit::CaptureFd err(2);
    EXPECT_FALSE(Kstdbut_setup_server("tsrv"));
    EXPECT_NE(err.finish().find("Could not determine user name of product administrator."),
              std::string::npos);
    available = true;
    ASSERT_TRUE(Kstdbut_setup_server("tsrv"));
    EXPECT_EQ(sqlrt_getenv("WIN32USER").value_or(""), "dom\\admin1");
    EXPECT_EQ(sqlrt_getenv("WIN32PASS").value_or(""), "pw1");
    EXPECT_EQ(getenv("WIN32PASS"), nullptr);  // never in the process environment
    kstdbut_set_admin_source(nullptr);
}

TEST_F(DbuNaming, EncryptScramblesWithinTheSize) {
    auto text = dbu_encrypt("secret", 12);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 12u);
    std::string block = *text;
    std::size_t length = block.size();
    CryptContextPtr ctx(Crypt_Create(CRYPT_TYPE1));
    ASSERT_TRUE(Crypt_Decode(ctx.get(), block.data(), &length, block.size()));
    EXPECT_EQ(block.substr(0, length), "secret");
    testkit::CaptureFd err(2);
    EXPECT_FALSE(dbu_encrypt("secret", 11));
    EXPECT_NE(err.finish().find("Encrypt: Buffer to small 11 -> 12!"), std::string::npos);
}

}  // namespace
}  // namespace dbu_test
