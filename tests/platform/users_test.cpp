#include "platform/users.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "testkit.h"

namespace {

using testkit::TempDir;

TEST(Users, AnAccountLogsOnWithItsOwnPasswordOnly) {
    TempDir state;
    ASSERT_TRUE(users_add(state.path(), "Alice", "s3cret pass", {"Admins", "dev"}));
    ASSERT_TRUE(users_add(state.path(), "bob", ""));

    EXPECT_TRUE(users_check_password(state.path(), "alice", "s3cret pass"));
    EXPECT_TRUE(users_check_password(state.path(), "BOB", ""));
    errno = 0;
    EXPECT_FALSE(users_check_password(state.path(), "Alice", "s3cret pas"));
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(users_check_password(state.path(), "bob", "x"));
    errno = 0;
    EXPECT_FALSE(users_check_password(state.path(), "carol", "s3cret pass"));
    EXPECT_EQ(errno, ENOENT);

    auto alice = users_find(state.path(), "ALICE");
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->name, "Alice");
    EXPECT_EQ(alice->groups, (std::vector<std::string>{"Admins", "dev"}));
    EXPECT_TRUE(users_in_group(state.path(), "alice", "admins"));
    EXPECT_FALSE(users_in_group(state.path(), "bob", "admins"));
    auto all = users_list(state.path());
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[1].name, "bob");
}

TEST(Users, TheAccountFileIsPrivateAndHoldsNoPassword) {
    TempDir state;
    ASSERT_TRUE(users_add(state.path(), "alice", "plain-text-password"));
    std::string file = state.sub("accounts");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string text = testkit::read_file(file);
    EXPECT_EQ(text.find("plain-text-password"), std::string::npos);
    // Salted: the same password gives another hash.
    ASSERT_TRUE(users_add(state.path(), "bob", "plain-text-password"));
    text = testkit::read_file(file);
    auto hash_of = [&](const std::string& name) {
        auto at = text.find(name + ":") + name.size() + 1;
        return text.substr(at, text.find(':', at) - at);
    };
    EXPECT_NE(hash_of("alice"), hash_of("bob"));
}

TEST(Users, BadNamesTakenNamesAndDamagedFilesAreRefused) {
    TempDir state;
    ASSERT_TRUE(users_add(state.path(), "alice", "pw"));
    errno = 0;
    EXPECT_FALSE(users_add(state.path(), "ALICE", "other"));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_TRUE(users_check_password(state.path(), "alice", "pw"));

    for (std::string bad : std::vector<std::string>{"", "a b", "a:b", "a,b", "dom\\user", "a\nb",
                                                    std::string(65, 'x')}) {
        errno = 0;
        EXPECT_FALSE(users_add(state.path(), bad, "pw")) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
    }
    EXPECT_FALSE(users_add(state.path(), "carol", "pw", {"bad group"}));
    EXPECT_FALSE(users_add(state.path(), "carol", std::string("p\0w", 3)));
    EXPECT_TRUE(users_valid_name(std::string(64, 'x')));

    for (const char* text : {"", "kiv-accounts 2\n", "kiv-accounts 1\nalice\n",
                             "kiv-accounts 1\nalice:hash:g", "kiv-accounts 1\n:hash:\n"}) {
        testkit::write_file(state.sub("accounts"), text);
        errno = 0;
        EXPECT_FALSE(users_find(state.path(), "alice")) << text;
        EXPECT_EQ(errno, EIO) << text;
        EXPECT_FALSE(users_add(state.path(), "dave", "pw")) << text;
    }
}

TEST(Users, NoAccountFileMeansNoAccounts) {
    TempDir state;
    errno = 0;
    EXPECT_FALSE(users_find(state.path(), "alice"));
    EXPECT_EQ(errno, ENOENT);
    auto all = users_list(state.path());
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->empty());
}

TEST(Users, TheAdministratorOwnsTheHomeAndIsNeverTheSystemAccount) {
    TempDir home;
    auto me = users_current();
    ASSERT_TRUE(me);
    EXPECT_EQ(users_administrator(home.path()), me);
    EXPECT_EQ(users_administrator_uid(home.path()), geteuid());
    // The administrator is not the system account, even as the superuser.
    EXPECT_FALSE(users_is_system_account(home.path()));
    EXPECT_FALSE(users_administrator(home.sub("missing")));
    if (geteuid() != 0) return;
    // A home set up by someone else: the superuser now is the system account.
    ASSERT_EQ(chown(home.path().c_str(), 4321, 4321), 0);
    EXPECT_TRUE(users_is_system_account(home.path()));
}

TEST(Users, SystemNamesResolve) {
    passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(users_system_uid(pw->pw_name), geteuid());
    errno = 0;
    EXPECT_FALSE(users_system_uid("no-such-user-here"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(users_system_gid("no-such-group-here"));
    EXPECT_TRUE(users_process_in_group(getegid()));
}

TEST(Users, PasswordsAndGroupsChangeAndAccountsGo) {
    TempDir state;
    ASSERT_TRUE(users_add(state.path(), "alice", "old", {"dev"}));
    ASSERT_TRUE(users_add(state.path(), "bob", "pw"));
    ASSERT_TRUE(users_set_password(state.path(), "ALICE", "new"));
    EXPECT_FALSE(users_check_password(state.path(), "alice", "old"));
    EXPECT_TRUE(users_check_password(state.path(), "alice", "new"));
    EXPECT_TRUE(users_check_password(state.path(), "bob", "pw"));

    ASSERT_TRUE(users_add_to_group(state.path(), "alice", "ops"));
    ASSERT_TRUE(users_add_to_group(state.path(), "alice", "DEV"));  // a member already
    EXPECT_EQ(users_find(state.path(), "alice")->groups, (std::vector<std::string>{"dev", "ops"}));
    ASSERT_TRUE(users_remove_from_group(state.path(), "alice", "Dev"));
    EXPECT_EQ(users_find(state.path(), "alice")->groups, (std::vector<std::string>{"ops"}));
    EXPECT_FALSE(users_add_to_group(state.path(), "alice", "bad group"));

    ASSERT_TRUE(users_add_right(state.path(), "alice", "SeServiceLogonRight"));
    ASSERT_TRUE(users_delete(state.path(), "Alice"));
    EXPECT_FALSE(users_find(state.path(), "alice"));
    EXPECT_TRUE(users_check_password(state.path(), "bob", "pw"));
    // A new account of the old name starts without the old one's rights.
    ASSERT_TRUE(users_add(state.path(), "alice", "x"));
    EXPECT_TRUE(users_rights(state.path(), "alice")->empty());

    struct Case {
        const char* what;
        bool done;
    } unknown[] = {
        {"set_password", users_set_password(state.path(), "carol", "pw")},
        {"delete", users_delete(state.path(), "carol")},
        {"add_to_group", users_add_to_group(state.path(), "carol", "ops")},
        {"remove_from_group", users_remove_from_group(state.path(), "carol", "ops")},
        {"add_right", users_add_right(state.path(), "carol", "SeServiceLogonRight")},
    };
    for (const auto& c : unknown) EXPECT_FALSE(c.done) << c.what;
    errno = 0;
    EXPECT_FALSE(users_set_password(state.path(), "carol", "pw"));
    EXPECT_EQ(errno, ENOENT);
}

TEST(Users, GroupsAreKnownByRecordOrByMembers) {
    TempDir state;
    EXPECT_FALSE(users_group_exists(state.path(), "KRDBSA"));
    ASSERT_TRUE(users_add(state.path(), "kestrion", "pw", {"KRDBSA"}));
    EXPECT_TRUE(users_group_exists(state.path(), "krdbsa"));
    errno = 0;
    EXPECT_FALSE(users_group_add(state.path(), "krdbsa", ""));
    EXPECT_EQ(errno, EEXIST);

    ASSERT_TRUE(users_group_add(state.path(), "Devs", "the developers"));
    EXPECT_TRUE(users_group_exists(state.path(), "devs"));
    EXPECT_TRUE(users_group_members(state.path(), "devs")->empty());
    ASSERT_TRUE(users_add_to_group(state.path(), "kestrion", "devs"));
    EXPECT_EQ(*users_group_members(state.path(), "DEVS"), (std::vector<std::string>{"kestrion"}));

    // Deleting a group takes every account out of it.
    ASSERT_TRUE(users_group_delete(state.path(), "devs"));
    EXPECT_FALSE(users_group_exists(state.path(), "devs"));
    EXPECT_FALSE(users_in_group(state.path(), "kestrion", "devs"));
    EXPECT_TRUE(users_in_group(state.path(), "kestrion", "krdbsa"));
    errno = 0;
    EXPECT_FALSE(users_group_delete(state.path(), "devs"));
    EXPECT_EQ(errno, ENOENT);

    for (auto [name, comment] :
         {std::pair{"a b", ""}, std::pair{"ok", "two\nlines"}, std::pair{"ok", "a\ttab"}}) {
        errno = 0;
        EXPECT_FALSE(users_group_add(state.path(), name, comment)) << name;
        EXPECT_EQ(errno, EINVAL) << name;
    }
    testkit::write_file(state.sub("groups"), "kiv-groups 1\nno tab here\n");
    errno = 0;
    EXPECT_FALSE(users_group_add(state.path(), "other", ""));
    EXPECT_EQ(errno, EIO);
}

TEST(Users, RightsAreHeldOnceByExistingAccounts) {
    TempDir state;
    errno = 0;
    EXPECT_FALSE(users_add_right(state.path(), "alice", "SeServiceLogonRight"));
    EXPECT_EQ(errno, ENOENT);
    ASSERT_TRUE(users_add(state.path(), "alice", "pw"));
    ASSERT_TRUE(users_add(state.path(), "bob", "pw"));
    ASSERT_TRUE(users_add_right(state.path(), "alice", "SeServiceLogonRight"));
    ASSERT_TRUE(users_add_right(state.path(), "ALICE", "seservicelogonright"));
    ASSERT_TRUE(users_add_right(state.path(), "alice", "SeBatchLogonRight"));
    ASSERT_TRUE(users_add_right(state.path(), "bob", "SeBatchLogonRight"));
    EXPECT_EQ(*users_rights(state.path(), "alice"),
              (std::vector<std::string>{"SeServiceLogonRight", "SeBatchLogonRight"}));
    EXPECT_FALSE(users_add_right(state.path(), "alice", "two words"));

    ASSERT_TRUE(users_remove_right(state.path(), "alice", "SeServiceLogonRight"));
    EXPECT_EQ(*users_rights(state.path(), "alice"),
              (std::vector<std::string>{"SeBatchLogonRight"}));
    ASSERT_TRUE(users_remove_all_rights(state.path(), "alice"));
    EXPECT_TRUE(users_rights(state.path(), "alice")->empty());
    EXPECT_EQ(users_rights(state.path(), "bob")->size(), 1u);
    struct stat st;
    ASSERT_EQ(stat(state.sub("rights").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
