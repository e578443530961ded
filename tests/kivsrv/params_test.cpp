// The configuration file's parameters, the server name, the values the
// template computes, and the services and accounts of the home.
#include "base/path.h"
#include "emi/console.h"
#include "kivsrv/srvcreate.h"
#include "kivsrv/srvparam.h"
#include "kivsrv/srvsystem.h"
#include "srv_fixture.h"

namespace {

struct SetCase {
    const char* before;
    const char* name;
    const char* value;
    const char* after;
};

}  // namespace

TEST(Params, SetKeepsTheRestAndEveryOtherLine) {
    const SetCase cases[] = {
        // The rest after the old value keeps its blanks and comment.
        {"A 1\nLTAPEDEV NUL  # tape\nB 2\n", "LTAPEDEV", "/backup",
         "A 1\nLTAPEDEV   /backup   # tape\nB 2\n"},
        // A missing parameter is appended; other lines stay byte for byte.
        {"# c\n  X   y\n", "NEW", "v", "# c\n  X   y\nNEW   v\n"},
        // Every line of the name is replaced; comments never match.
        {"P 1\n#P 9\nP 2\n", "P", "3", "P   3 \n#P 9\nP   3 \n"},
        // Names are case-sensitive.
        {"Rootsize 1\n", "ROOTSIZE", "2", "Rootsize 1\nROOTSIZE   2\n"},
    };
    testkit::TempDir dir;
    std::string file = dir.sub("kdconfig");
    for (const auto& c : cases) {
        testkit::write_file(file, c.before);
        ASSERT_TRUE(KstrInfo_SetParam(file, c.name, c.value)) << c.before;
        EXPECT_EQ(testkit::read_file(file), c.after) << c.before;
    }
    testkit::write_file(file, "P 1\n#P 9\nP 2\n");
    EXPECT_EQ(KstrInfo_GetParam(file, "P"), "1");
    EXPECT_FALSE(KstrInfo_GetParam(file, "#P"));
}

TEST(Params, ValuesThatWouldCutOrAddLinesAreRefused) {
    testkit::TempDir dir;
    std::string file = dir.sub("kdconfig");
    testkit::write_file(file, "TAPEDEV NUL\n");
    testkit::CaptureFd err(2);
    for (const char* bad : {"/a b", "x\nLOCKS 1", "", "a\tb"})
        EXPECT_FALSE(KstrInfo_SetParam(file, "TAPEDEV", bad)) << bad;
    EXPECT_FALSE(KstrInfo_SetParam(dir.sub("missing"), "TAPEDEV", "x"));
    err.finish();
    EXPECT_EQ(testkit::read_file(file), "TAPEDEV NUL\n");
}

TEST(Params, MaxUsersComeFromNettype) {
    testkit::TempDir dir;
    std::string file = dir.sub("kdconfig");
    testkit::write_file(file, "NETTYPE soctcp,1,44,NET\n");
    EXPECT_EQ(KstrInfo_GetMaxUsers(file), 40);
    testkit::write_file(file, "NETTYPE soctcp,1\n");
    EXPECT_EQ(KstrInfo_GetMaxUsers(file), -4);
}

TEST(Params, ServerNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"9PC-01", "apc_01"},
        {"Build_Host7", "build_host7"},
        {"abcdefghijklmnopqrstu", "abcdefghijklmnopqr"}};
    for (auto& [in, out] : cases) EXPECT_EQ(SrvCreate_ServerNameNorm(in, 64), out) << in;
    testkit::CaptureFd err(2);
    EXPECT_FALSE(SrvCreate_ServerNameNorm("abc", 3));
}

TEST(Params, TemplateValues) {
    ServerConfig c;
    c.max_users = 40;
    c.root_chunk_mb = 60;
    KdconfigValues v = SrvCreate_KdconfigValues(c, 2);
    EXPECT_EQ(v.netpoll, 1);
    EXPECT_EQ(v.netconn, 44);
    EXPECT_EQ(v.locks, 64000);
    EXPECT_EQ(v.physfile, 30720);
    EXPECT_EQ(v.shmvirtsize, 40960);
    EXPECT_EQ(v.ds_total_memory, 4096);
    EXPECT_EQ(v.buffers, 20480);
    EXPECT_EQ(v.rootsize, 61440);
    EXPECT_EQ(v.multiprocessor, 1);
    EXPECT_EQ(v.vpcpus, 2);
    EXPECT_EQ(v.single_cpu_vp, 0);
    c.max_users = 200;
    v = SrvCreate_KdconfigValues(c, 1);
    EXPECT_EQ(v.netpoll, 2);
    EXPECT_EQ(v.locks, 256000);
    EXPECT_EQ(v.physfile, 102400);
    EXPECT_EQ(v.vpcpus, 1);
    EXPECT_EQ(v.single_cpu_vp, 1);
    c.max_users = 20;
    EXPECT_EQ(SrvCreate_KdconfigValues(c, 1).buffers, 2560);
    c.max_users = 21;
    EXPECT_EQ(SrvCreate_KdconfigValues(c, 1).buffers, 10752);
}

TEST(Params, LogicalLogLayout) {
    EXPECT_EQ(SrvCreate_LogFiles(40), 8);
    EXPECT_EQ(SrvCreate_LogMinimumMb(40), 45);
    EXPECT_EQ(SrvCreate_LogFiles(91), 10);
    EXPECT_EQ(SrvCreate_LogMinimumMb(91), 105);
    EXPECT_EQ(SrvCreate_LogFiles(100), 11);
    EXPECT_EQ(SrvCreate_LogSize(100), 8192);
    EXPECT_EQ(SrvCreate_LogMinimumMb(100), 113);
}

TEST(Services, StartStopAndWait) {
    srv_test::SrvHome h;
    srv_test::SrvHome::Scope scope(h);
    testkit::CaptureFd out(1), err(2);
    std::string flag = h.sub("started");
    ASSERT_EQ(OS_CreateService("", "svc1", "A service", {"/usr/bin/touch", flag}, {"/bin/rm", flag},
                               "kestrion", {"/usr/bin/test", "-e", flag}),
              SVC_OK);
    EXPECT_EQ(OS_CreateService("", "svc1", "", {"/bin/true"}, {}, ""), SVC_EXISTS);
    int state = 0;
    ASSERT_TRUE(OS_GetServiceStatus("", "svc1", state));
    EXPECT_EQ(state, SERVICE_STOPPED);
    ServiceHandle svc;
    ASSERT_EQ(OS_OpenService("", "svc1", svc), SVC_OK);
    EXPECT_EQ(OS_StopServiceWait(svc, 5), SVC_OK);  // not running: stopped at once

    ASSERT_EQ(OS_StartServiceWait("", "svc1", 5, {}), SVC_OK);
    EXPECT_TRUE(Path_IsFile(flag));
    EXPECT_EQ(OS_StartServiceWait("", "svc1", 0, {}), SVC_OK);  // running already
    ServiceStatus st;
    st.exit_code = 7;
    ASSERT_TRUE(OS_QueryStatus(svc, st));
    EXPECT_EQ(st.current_state, SERVICE_RUNNING);
    EXPECT_EQ(st.exit_code, 0);
    EXPECT_EQ(OS_StopService("", "svc1", SVC_WAIT_FOREVER), SVC_OK);
    EXPECT_FALSE(Path_IsFile(flag));

    // A service that refuses to stop runs the count out; with no count the
    // control is sent and the call returns at once.
    ASSERT_EQ(OS_CreateService("", "stubborn", "", {"/usr/bin/touch", flag}, {"/bin/false"}, "",
                               {"/usr/bin/test", "-e", flag}),
              SVC_OK);
    ASSERT_TRUE(OS_StartService("", "stubborn", {}));
    EXPECT_EQ(OS_StopService("", "stubborn", 1), SVC_TIMEOUT);
    EXPECT_EQ(OS_StopService("", "stubborn", 0), SVC_OK);
    bool running = false;
    EXPECT_EQ(OS_IsServiceRunning("", "stubborn", running), SVC_OK);
    EXPECT_TRUE(running);

    ASSERT_EQ(OS_CreateService("", "broken", "", {"/bin/false"}, {}, ""), SVC_OK);
    EXPECT_EQ(OS_StartServiceWait("", "broken", 5, {}), SVC_NOT_ACTIVE);

    EXPECT_EQ(OS_DeleteService("", "svc1"), SVC_OK);
    EXPECT_EQ(OS_DeleteService("", "svc1"), SVC_OK);  // gone already
    EXPECT_FALSE(OS_GetServiceStatus("", "svc1", state));
    EXPECT_EQ(OS_OpenService("", "svc1", svc), SVC_NOT_FOUND);
    EXPECT_EQ(OS_OpenService("othermachine", "stubborn", svc), SVC_NO_MACHINE);
    EXPECT_FALSE(OS_StartService("othermachine", "stubborn", {}));
    EXPECT_EQ(OS_CreateService("", "bad/name", "", {"/bin/true"}, {}, ""), SVC_INVALID_DATA);
}

TEST(Services, TheServiceAccountsPasswordChanges) {
    srv_test::SrvHome h;
    srv_test::SrvHome::Scope scope(h);
    auto name = SrvUtil_GetServerName();
    ASSERT_TRUE(name);
    auto svc = OS_ReadService(*name);
    ASSERT_TRUE(svc);
    EXPECT_NE(svc->account.find("\\kestrion"), std::string::npos);
    ASSERT_EQ(OS_ChangeServicePassword("", *name, "n3w pass"), SVC_OK);
    EXPECT_TRUE(users_check_password(h.sub("var"), "kestrion", "n3w pass"));
    ASSERT_EQ(OS_CreateService("", "orphan", "", {"/bin/true"}, {}, "nobody"), SVC_OK);
    EXPECT_EQ(OS_ChangeServicePassword("", "orphan", "pw"), NERR_USER_NOT_FOUND);
    EXPECT_EQ(OS_ChangeServicePassword("", "none", "pw"), SVC_NOT_FOUND);
}

TEST(Accounts, MaintenanceOnThisComputerOnly) {
    srv_test::SrvHome h;
    srv_test::SrvHome::Scope scope(h);
    testkit::CaptureFd out(1), err(2);
    EXPECT_EQ(User_AddGroup(std::nullopt, "devs", "developers"), SVC_OK);
    EXPECT_EQ(User_AddGroup(std::nullopt, "DEVS", ""), NERR_GROUP_EXISTS);
    EXPECT_EQ(User_AddGroup("FARAWAY", "devs2", ""), NERR_DC_NOT_FOUND);
    EXPECT_EQ(User_AddUserToLocalGroup("nobody", "devs"), NERR_LOOKUP_FAILED);
    EXPECT_EQ(User_AddUser("bob", "pw"), SVC_OK);
    EXPECT_EQ(User_AddUser("bob", "pw"), NERR_USER_EXISTS);
    EXPECT_EQ(User_AddUser("FARAWAY\\carol", "pw"), NERR_DC_NOT_FOUND);
    EXPECT_EQ(User_AddUser("a b", "pw"), SVC_INVALID_PARAMETER);
    EXPECT_EQ(User_AddUserToLocalGroup("localhost\\bob", "devs"), SVC_OK);
    EXPECT_TRUE(User_IsUserInLocalGroup("bob", "Devs"));
    EXPECT_EQ(User_AddUserToGlobalGroup("x\\bob", "ops", "localhost"), SVC_OK);
    EXPECT_TRUE(User_IsUserInLocalGroup("bob", "ops"));
    EXPECT_TRUE(User_IsUserInGlobalGroup("bob", "ops", "localhost"));
    EXPECT_FALSE(User_IsUserInGlobalGroup("bob", "OPS", "localhost"));  // spelt exactly
    EXPECT_EQ(User_AddUserToGlobalGroup("bob", "ops", "FARAWAY"), NERR_DC_NOT_FOUND);

    EXPECT_EQ(User_AddAccountRight("nobody", "SeServiceLogonRight"), ACCOUNT_SID_NOT_FOUND);
    EXPECT_EQ(User_AddAccountRight("bob", "SeServiceLogonRight"), SVC_OK);
    EXPECT_EQ(users_rights(h.sub("var"), "bob")->size(), 1u);
    EXPECT_EQ(User_RemoveAccountRight("bob"), SVC_OK);
    EXPECT_TRUE(users_rights(h.sub("var"), "bob")->empty());
    EXPECT_EQ(User_AddAccountRight("bob", "SeBatchLogonRight"), SVC_OK);
    EXPECT_EQ(User_RemoveAllAccountRights("bob", "FARAWAY"), NERR_DC_NOT_FOUND);
    EXPECT_EQ(User_RemoveAllAccountRights("bob", std::nullopt), SVC_OK);

    EXPECT_EQ(User_UserExists("bob"), SVC_OK);
    EXPECT_EQ(User_UserExists("bob", "FARAWAY"), NERR_DC_NOT_FOUND);
    EXPECT_EQ(User_DeleteUser("bob"), SVC_OK);
    EXPECT_EQ(User_UserExists("bob"), NERR_USER_NOT_FOUND);
    EXPECT_EQ(User_DeleteUser("bob"), NERR_USER_NOT_FOUND);
    EXPECT_EQ(User_DeleteGroup(std::nullopt, "devs"), SVC_OK);
    EXPECT_EQ(User_DeleteGroup(std::nullopt, "devs"), NERR_GROUP_NOT_FOUND);

    EXPECT_FALSE(User_IsUserInGlobalGroup("kestrion", "KRDBSA", "DOMAIN"));
    EXPECT_TRUE(User_IsUserInLocalGroup("x\\kestrion", "krdbsa"));
    std::string told = out.finish() + err.finish();
    EXPECT_NE(told.find("No Domain Controller was found in domain FARAWAY."), std::string::npos)
        << told;
}
