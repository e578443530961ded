// Process control, file I/O and library services called from a Taqen
// program that kiv_tqc compiles and kiv_tqi runs.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "run_program.h"
#include "testkit.h"
#include "tqc/bindings/bindings.h"
#include "tqc/bindings/libsvc.h"
#include "tqc/exec/embed.h"
#include "tqc/exec/modmgr.h"
#include "tqc/value/dutl.h"
#include "xtest.h"

namespace {

#if defined(KIV_TQC)

// Exercises the library services from Taqen code in two ways. The first test compiles this program
// and runs it under kiv_tqi: main() stops at the first service that misbehaves and returns a
// number of its own for that step, so the exit code names the culprit and 0 means that each step
// passed. The second test loads a compiled scheduler module into the test process itself and
// drives it through the C job functions. In main(), 256 is the wait status of a command that
// exited with 1, not an exit code.
constexpr const char* kSource =
    R"TQ(// Process control, file I/O and library services called from Taqen.
module taqen_services;

cfunc integer open_pipe(string command, integer flags) = "tqclib:Tqclib_open_pipe";
cfunc void put_pipe(string text, integer slot) = "tqclib:Tqclib_put_pipe";
cfunc string get_pipe(integer slot, integer max) = "tqclib:Tqclib_get_pipe";
cfunc void close_pipe(integer slot) = "tqclib:Tqclib_close_pipe";
cfunc integer exec_system(string command) = "tqclib:Tqclib_exec_system";
cfunc string exec_sync(string program, array of string args) = "tqclib:Tqclib_exec_sync";
cfunc integer write_file(string path, string text) = "tqcio:Tqcio_write_file";
cfunc string read_file(string path) = "tqcio:Tqcio_read_file";
cfunc string keyword_replace(string text, table of string to string words) = "tqclib:Tqclib_keyword_replace";
cfunc string function_form(string mod, string fn) = "tqclib:Tqclib_function_form";
cfunc integer have_function(string mod, string fn) = "tqclib:Tqclib_have_function";

public function integer main(string dir) {
    string path = dir + "/note";
    if (write_file(path, "abc") != 1 || read_file(path) != "abc") {
        return 2;
    }
    if (exec_system("false") != 256) {
        return 3;
    }
    integer slot = open_pipe("cat", 7);
    put_pipe("hi\n", slot);
    string got = get_pipe(slot, 0);
    close_pipe(slot);
    if (got != "hi\n") {
        return 4;
    }
    array of string args = {"printf", "%s-%s", "a b", "c"} as array of string;
    if (exec_sync("printf", args) != "a b-c") {
        return 5;
    }
    table of string to string words;
    words["user"] = "bob";
    if (keyword_replace("%{user}!", words) != "bob!") {
        return 6;
    }
    if (function_form("taqen_services", "main") != "integer(string)" ||
        have_function("taqen_services", "stale") != 1 ||
        function_form("taqen_services", "nothing") != "") {
        return 7;
    }
    return 0;
}

// A slot that was never opened fails the call, and with it the program.
public function integer stale() {
    close_pipe(7);
    return 0;
}
)TQ";

TEST(TaqenServices, ProgramRunsCommandsPipesFilesAndKeywords) {
    testkit::TempDir dir;
    std::string source = dir.sub("taqen_services.tq"), object = dir.sub("taqen_services.tqo");
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before the compiler opens it.
    std::ofstream(source) << kSource;
    kivtest::Outcome c = kivtest::run_program(KIV_TQC, {"-o", object, source}, dir);
    ASSERT_EQ(c.code, 0) << c.err;

    kivtest::Outcome r =
        kivtest::run_program(KIV_TQI, {"-l", object, "taqen_services", "main", dir.path()}, dir);
    EXPECT_EQ(r.code, 0) << r.err;
    // The file is read from outside as well, so the check does not rest on the program's own
    // read_file.
    EXPECT_EQ(testkit::read_file(dir.sub("note")), "abc");

    r = kivtest::run_program(KIV_TQI, {"-l", object, "taqen_services", "stale"}, dir);
    // stale() would return 0 if the call went through, so 1 can come just from the failed call.
    // Slot 7 was never opened in this process, as each run starts a new interpreter.
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("invalid argument in CCALL Tqclib_close_pipe: no open pipe 7"),
              std::string::npos)
        << r.err;
}

// set_monitor() looks at the first job of its list. It calls the monitor at once if a result is
// there and stores it otherwise, one for each job. set_result() stores the result first, then
// deletes the monitor from the table before calling it, so a second result for the same job does
// not run it again. wait_all() is empty because nothing runs in the background: a result is there
// as soon as it is set.
constexpr const char* kScheduler =
    R"TQ(// A synchronous job table: results are set from C, and a monitor runs when
// its job's result is set, or at once when the job has already ended.
module scheduler;

cfunc void c_job_monitor(integer job, generic result, generic monitor) = "tqclib:Tqclib_C_job_monitor";

private integer next_job = 1;
private table of integer to generic results;
private table of integer to generic monitors;

public function integer create_pseudo_job() {
    integer job = next_job;
    next_job = next_job + 1;
    return job;
}

public function void set_monitor(array of integer jobs, string kind, generic monitor) {
    integer job = jobs[0];
    if (results.exists(job)) {
        c_job_monitor(job, results[job], monitor);
    } else {
        monitors[job] = monitor;
    }
}

public function void set_result(integer job, generic result) {
    results[job] = result;
    if (monitors.exists(job)) {
        generic monitor = monitors[job];
        monitors.delete(job);
        c_job_monitor(job, result, monitor);
    }
}

public function void wait_all(array of integer jobs) {
}
)TQ";

struct Seen {
    int job = 0;
    std::string result, data;
};
// Global because the monitor is a plain function and cannot capture anything from the test.
Seen seen;

void remember(int job, DVAL* result, std::span<const unsigned char> data) {
    seen.job = job;
    seen.result = dutl_dval2text(result);
    // Copied by length, since the data may contain zero bytes.
    seen.data.assign(reinterpret_cast<const char*>(data.data()), data.size());
}

// The C side of the scheduler against a synchronous job table written in
// Taqen: monitors run when the result is set, or at once on an ended job.
TEST(TaqenServices, JobMonitorsAndWaitsThroughTheScheduler) {
    testkit::TempDir dir;
    std::string source = dir.sub("scheduler.tq"), object = dir.sub("scheduler.tqo");
    std::ofstream(source) << kScheduler;
    ASSERT_EQ(kivtest::run_program(KIV_TQC, {"-o", object, source}, dir).code, 0);
    // Here the module runs inside the test process, so the test does the start-up itself: the
    // interpreter first, then the base tables that hold the key of c_job_monitor, then the
    // library.
    interp_init();
    bindings_register_base();
    ASSERT_TRUE(omgr_load_library(xtest::objset(), object.c_str())) << emi_gettop(0);

    // The two initialisers run from left to right, so the second number is the higher one.
    int first = Tqclib_job_create_pseudo(), second = Tqclib_job_create_pseudo();
    ASSERT_GT(first, 0);
    EXPECT_EQ(second, first + 1);
    const unsigned char data[] = {'a', 0, 'b'};
    ASSERT_TRUE(Tqclib_job_set_monitor(first, remember, data));
    // The job has no result yet, so the monitor is stored and must not have run.
    EXPECT_EQ(seen.job, 0);
    DVAL forty_two = dval_scalar(BT_INTEGER, 42);
    // The monitor runs inside this call, so seen can be checked right after it, with no waiting.
    ASSERT_TRUE(Tqclib_job_set_result(first, &forty_two)) << emi_gettop(0);
    EXPECT_EQ(seen.job, first);
    EXPECT_EQ(seen.result, "oa42");  // a generic holding the integer 42
    // The length is given because a string built from the literal alone would end at the zero
    // byte, after "a".
    EXPECT_EQ(seen.data, std::string("a\0b", 3));
    EXPECT_FALSE(dval_is_generic(&forty_two));  // its own marking is back

    DVAL seven = dval_scalar(BT_INTEGER, 7);
    // This job has no monitor; its result is just stored for the wait below.
    ASSERT_TRUE(Tqclib_job_set_result(second, &seven));
    DVAL got1{}, got2{};
    const int jobs[] = {first, second};
    DVAL* cells[] = {&got1, &got2};
    // Both jobs have ended, so there is nothing to wait for. The cells are filled in the order of
    // jobs: 42 for the first, 7 for the second.
    ASSERT_TRUE(Tqclib_job_wait_all(jobs, cells)) << emi_gettop(0);
    EXPECT_EQ(dutl_dval2text(&got1), "oa42");
    EXPECT_EQ(dutl_dval2text(&got2), "oa7");
}

#endif

}  // namespace
