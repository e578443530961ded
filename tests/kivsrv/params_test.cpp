// The configuration file's parameters, the server name and the values the
// template computes.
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

TEST(Services, RecordsStartAndStop) {
    srv_test::SrvHome h;
    srv_test::SrvHome::Scope scope(h);
    std::string flag = h.sub("started");
    ASSERT_EQ(OS_CreateService("", "svc1", "A service", {"/usr/bin/touch", flag}, {}, "kestrion"),
              SVC_OK);
    int state = 0;
    ASSERT_TRUE(OS_GetServiceStatus("", "svc1", state));
    EXPECT_EQ(state, SERVICE_STOPPED);
    ASSERT_TRUE(OS_StartService("", "svc1", {}));
    EXPECT_TRUE(Path_IsFile(flag));
    ASSERT_TRUE(OS_GetServiceStatus("", "svc1", state));
    EXPECT_EQ(state, SERVICE_RUNNING);
    EXPECT_EQ(OS_StopService("", "svc1", 0), SVC_OK);
    EXPECT_EQ(OS_DeleteService("", "svc1"), SVC_OK);
    EXPECT_FALSE(OS_GetServiceStatus("", "svc1", state));
    testkit::CaptureFd err(2);
    EXPECT_FALSE(OS_StartService("othermachine", "svc1", {}));
    EXPECT_EQ(OS_CreateService("", "bad/name", "", {"/bin/true"}, {}, ""), SVC_INVALID_DATA);
    EXPECT_FALSE(User_IsUserInGlobalGroup("kestrion", "KRDBSA", "DOMAIN"));
    EXPECT_TRUE(User_IsUserInLocalGroup("x\\kestrion", "krdbsa"));
}
