// The library that every program loads: the job scheduler behind the C job
// functions, and the security manager outside an engine.
#include <gtest/gtest.h>

#include <vector>

#include "tqc/bindings/libsvc.h"
#include "vm_fixture.h"

namespace {

class Scheduler : public ::testing::Test {
protected:
    void SetUp() override { vm_fixture::boot({"libAPItq.a", "rfclib.a"}); }
};

struct Fired {
    int job = 0;
    int value = -1;
    std::vector<unsigned char> data;
    int count = 0;
};
Fired fired;

void note(int job, DVAL* result, std::span<const unsigned char> data) {
    fired.job = job;
    fired.value = dval_get_ival(result);
    fired.data.assign(data.begin(), data.end());
    ++fired.count;
}

TEST_F(Scheduler, WaitingHandsBackEachJobsResult) {
    int a = Tqclib_job_create_pseudo(), b = Tqclib_job_create_pseudo();
    ASSERT_GT(a, 0);
    ASSERT_NE(a, b);
    DVAL yes = dval_scalar(BT_BOOLEAN, 1), no = dval_scalar(BT_BOOLEAN, 0);
    ASSERT_TRUE(Tqclib_job_set_result(a, &yes));
    ASSERT_TRUE(Tqclib_job_set_result(b, &no));
    DVAL ra{}, rb{};
    DVAL* results[] = {&ra, &rb};
    const int jobs[] = {a, b};
    ASSERT_TRUE(Tqclib_job_wait_all(jobs, results));
    EXPECT_EQ(dval_get_gnrcbt(&ra), BT_BOOLEAN);
    EXPECT_EQ(dval_get_ival(&ra), 1);
    EXPECT_EQ(dval_get_ival(&rb), 0);
}

TEST_F(Scheduler, AMonitorRunsOnceWithTheResultAndAtOnceOnAnEndedJob) {
    const unsigned char data[] = {7, 8, 9};
    int job = Tqclib_job_create_pseudo();
    fired = {};
    ASSERT_TRUE(Tqclib_job_set_monitor(job, note, data));
    EXPECT_EQ(fired.count, 0);
    DVAL first = dval_scalar(BT_INTEGER, 5), second = dval_scalar(BT_INTEGER, 6);
    ASSERT_TRUE(Tqclib_job_set_result(job, &first));
    ASSERT_TRUE(Tqclib_job_set_result(job, &second));  // a job ends once
    EXPECT_EQ(fired.count, 1);
    EXPECT_EQ(fired.job, job);
    EXPECT_EQ(fired.value, 5);
    EXPECT_EQ(fired.data, std::vector<unsigned char>(data, data + 3));

    fired = {};
    ASSERT_TRUE(Tqclib_job_set_monitor(job, note, data));
    EXPECT_EQ(fired.count, 1);
    EXPECT_EQ(fired.value, 5);
}

TEST_F(Scheduler, OutsideAnEngineEveryRoleHoldsEveryPrivilege) {
    std::int32_t privileges = 0;
    ASSERT_TRUE(interp_callf(&privileges, BT_INTEGER, "security_manager", "get_privileges_by_role",
                             {"developer"}));
    EXPECT_EQ(privileges, -1);
    ASSERT_TRUE(Rfc_set_perm_role("developer"));
    EXPECT_EQ(Rfc_get_active_privilege(), -1);
}

}  // namespace
