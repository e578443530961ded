// The administrator and change-tracking records on a scripted router.
#include "svc/adminrec.h"

#include <cerrno>
#include <cstring>

#include "base/scramble.h"
#include "platform/users.h"
#include "svc_testkit.h"

namespace {

// The plain text of a scrambled post as the router holds it.
std::string unscrambled_post(const char* name) {
    auto text = posts_get_message(name, 1);
    if (!text) return "<missing>";
    CryptContextPtr ctx(Crypt_Create(CRYPT_TYPE1));
    std::size_t length = text->size();
    if (!Crypt_Decode(ctx.get(), text->data(), &length, text->size())) return "<not letters>";
    return text->substr(0, length);
}

}  // namespace

TEST(AdminRecord, SavedScrambledAndReadBack) {
    svctest::router();
    prodadm_FreeAdminUserInfo();
    ASSERT_TRUE(prodadm_SaveAdminUserInfo("CORP", "admin1", "s3cret pass"));
    auto stored = posts_get_message("admin_user_info", 1);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->find("s3cret"), std::string::npos);
    EXPECT_EQ(unscrambled_post("admin_user_info"), "CORP\\admin1 s3cret pass");

    auto record = prodadm_ReadAdminUserInfo();
    ASSERT_TRUE(record);
    EXPECT_EQ(prodadm_GetAdminDomain(&*record), "CORP");
    EXPECT_EQ(prodadm_GetAdminUser(&*record), "admin1");
    EXPECT_EQ(prodadm_GetAdminThird(&*record), "s3cret pass");
    EXPECT_EQ(prod_GetAdminUserName(), "admin1");
    EXPECT_EQ(prod_GetQualifiedAdminUserName(), "CORP\\admin1");

    // The cached record stays until it is freed.
    ASSERT_TRUE(prodadm_SaveAdminUserInfo(nullptr, nullptr, nullptr));
    EXPECT_EQ(prod_GetAdminUserName(), "admin1");
    prodadm_FreeAdminUserInfo();
    EXPECT_EQ(unscrambled_post("admin_user_info"), "\\kiv_root ");
    EXPECT_EQ(prod_GetAdminUserName(), "kiv_root");
    EXPECT_EQ(prod_GetQualifiedAdminUserName(), "kiv_root");

    errno = 0;
    EXPECT_EQ(prodadm_GetAdminDomain(nullptr), std::nullopt);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(prodadm_GetAdminThird(nullptr), std::nullopt);
    prodadm_FreeAdminUserInfo();
}

TEST(AdminRecord, SplitIntoFields) {
    struct Case {
        const char* text;
        const char* domain;
        const char* user;
        const char* password;
    } cases[] = {
        {"CORP\\admin1 pw", "CORP", "admin1", "pw"},
        {".\\local pw", "", "local", "pw"},
        {"\\bare pw", "", "bare", "pw"},
        {"nodomain pw", "", "nodomain", "pw"},
        {"CORP\\admin1 p w  x", "CORP", "admin1", "p w  x"},
        {"CORP\\admin1 ", "CORP", "admin1", ""},
        {"CORP\\admin1", "CORP", "", ""},  // no blank: no user
    };
    for (const auto& c : cases) {
        AdminUserInfo info = prodadm_SplitAdminUserInfo(c.text);
        EXPECT_EQ(info.domain, c.domain) << c.text;
        EXPECT_EQ(info.user, c.user) << c.text;
        EXPECT_EQ(info.password, c.password) << c.text;
    }
}

TEST(AdminRecord, DamagedOrMissingPost) {
    svctest::router();
    prodadm_FreeAdminUserInfo();
    ASSERT_TRUE(posts_post_message("admin_user_info", "not letters!", 3));
    EXPECT_EQ(prodadm_ReadAdminUserInfo(), std::nullopt);
    ASSERT_TRUE(posts_del_message("admin_user_info", 1));
    errno = 0;
    EXPECT_EQ(prodadm_ReadAdminUserInfo(), std::nullopt);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(prod_GetAdminUserName(), std::nullopt);
    // A post too long for the reader's buffer is refused.
    ASSERT_TRUE(prodadm_SaveAdminUserInfo("D", "u", std::string(600, 'x').c_str()));
    EXPECT_EQ(prodadm_ReadAdminUserInfo(), std::nullopt);
}

TEST(AdminRecord, CheckTheProcessUser) {
    svctest::router();
    auto me = users_current();
    ASSERT_TRUE(me);
    ASSERT_TRUE(prodadm_SaveAdminUserInfo(".", me->c_str(), "pw"));
    EXPECT_TRUE(prodadm_CheckAdminUser());
    ASSERT_TRUE(prodadm_SaveAdminUserInfo(nullptr, "somebody_else", "pw"));
    EXPECT_FALSE(prodadm_CheckAdminUser());

    // The password is never shown, even when the record is refused.
    ASSERT_TRUE(prodadm_SaveAdminUserInfo("D", me->c_str(), std::string(600, 'q').c_str()));
    testkit::CaptureFd err(2);
    EXPECT_FALSE(prodadm_CheckAdminUser());
    std::string said = err.finish();
    EXPECT_NE(said.find("admin user info lookup failed"), std::string::npos);
    EXPECT_EQ(said.find("qqq"), std::string::npos);

    // The check's buffer of 512 bytes holds a stored text of 511 characters.
    std::string longest(511 - 3 - me->size(), 'q');
    ASSERT_TRUE(prodadm_SaveAdminUserInfo("D", me->c_str(), longest.c_str()));
    EXPECT_TRUE(prodadm_CheckAdminUser());
    longest += 'q';
    ASSERT_TRUE(prodadm_SaveAdminUserInfo("D", me->c_str(), longest.c_str()));
    testkit::CaptureFd err2(2);
    EXPECT_FALSE(prodadm_CheckAdminUser());
    EXPECT_EQ(err2.finish(), "ERROR:  data buffer for admin user info is too small\n");
}

TEST(AdminRecord, CheckWithoutARouter) {
    testkit::TempDir home;
    testkit::ScopedEnv env("KIV_HOME", home.path().c_str());
    testkit::CaptureFd out(1);
    testkit::CaptureFd err(2);
    EXPECT_FALSE(prodadm_CheckAdminUser());
    EXPECT_EQ(err.finish(),
              "ERROR:  admin user info lookup failed. Check if the router is running\n");
}

TEST(ChangeTrackingRecord, SavedReadAndCleared) {
    svctest::router();
    ASSERT_TRUE(prod_SaveTolvaneUserInfo("tracker", "pass with  blanks"));
    EXPECT_EQ(unscrambled_post("change_user_info2"), "tracker pass with  blanks");
    auto info = prod_GetTolvaneUserInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->user, "tracker");
    EXPECT_EQ(info->password, "pass with  blanks");
    EXPECT_EQ(prod_GetTolvaneUserName(), "tracker");

    // The name reader's buffers hold 127 characters each.
    ASSERT_TRUE(prod_SaveTolvaneUserInfo("tracker", std::string(128, 'p').c_str()));
    EXPECT_TRUE(prod_GetTolvaneUserInfo());
    EXPECT_EQ(prod_GetTolvaneUserName(), std::nullopt);

    EXPECT_TRUE(prod_ClearTolvaneUserInfo());
    errno = 0;
    EXPECT_EQ(prod_GetTolvaneUserInfo(), std::nullopt);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(prod_ClearTolvaneUserInfo());

    // A stored text without a blank has no password field.
    CryptContextPtr ctx(Crypt_Create(CRYPT_TYPE1));
    std::string block = "nobl";
    block.resize(8);
    std::size_t length = 4;
    ASSERT_TRUE(Crypt_Encode(ctx.get(), block.data(), &length, block.size()));
    ASSERT_TRUE(posts_post_message("change_user_info2", block.c_str(), 3));
    EXPECT_EQ(prod_GetTolvaneUserInfo(), std::nullopt);
}

TEST(UserDomains, StoredAsWritten) {
    svctest::router();
    ASSERT_TRUE(prodadm_SaveUserDomains("CORP SALES"));
    EXPECT_EQ(posts_get_message("user_domains_info", 1), "CORP SALES");
    EXPECT_EQ(prodadm_ReadUserDomains(), "CORP SALES");
    ASSERT_TRUE(prodadm_SaveUserDomains(nullptr));
    EXPECT_EQ(prodadm_ReadUserDomains(), "");
}
