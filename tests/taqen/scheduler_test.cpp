// The library that every program loads: the job scheduler behind the C job
// functions. It has no security manager: the engine's library brings the
// only one.
#include <gtest/gtest.h>

#include <vector>

#include "tqc/bindings/libsvc.h"
#include "tqc/exec/modmgr.h"
#include "tqc/exec/xcon.h"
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

    // A number that is no job counts as a job ended with FALSE, so that a
    // monitor on it cannot wait for ever.
    fired = {};
    fired.value = 5;
    ASSERT_TRUE(Tqclib_job_set_monitor(job + 1000, note, data));
    EXPECT_EQ(fired.count, 1);
    EXPECT_EQ(fired.job, job + 1000);
    EXPECT_EQ(fired.value, 0);
}

// Without the engine's library there is no security manager, so a role
// gives no privilege (and libAPItq, loaded by every program, can never
// stand in front of the engine's).
TEST_F(Scheduler, OutsideAnEngineARoleGivesNoPrivilege) {
    EXPECT_EQ(omgr_find_module(exec_get_objset(), "security_manager"), -1);
    ASSERT_TRUE(Rfc_set_perm_role("developer"));
    EXPECT_EQ(Rfc_get_active_privilege(), 0);
}

}  // namespace
