// The object managers' costs:
//
//   create   a version with three attributes made through the managers
//            (cvm_create and three attribute creations, each operation with
//            its checks, triggers lookups and nested transaction, inside one
//            transaction per version as a client's command runs) beside the
//            database layer's own dbcv_create and three dbat_create in one
//            transaction per version. The ratio should stay below 1.3. With
//            TMPDIR on a memory file system the ratio shows the processor's
//            work rather than the disk's flushes.
//   members  asm_members, and the member information of a client's
//            listing, of a project with 10,000 and with 100,000 members;
//            both ratios should stay near 10 (the listings are linear).
//
// Each database lives in a private home of its own, removed at the end.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "dba/dbschema.h"
#include "dbi/attr.h"
#include "dbi/bsite.h"
#include "dbi/dbcv.h"
#include "dbi/dbs.h"
#include "emi/emi.h"
#include "kestrion/server.h"
#include "kestrion/sqlrt.h"
#include "kivdb/create.h"
#include "mgrs/am/am.h"
#include "mgrs/bsm/bsm.h"
#include "mgrs/core/engine.h"
#include "mgrs/core/method.h"
#include "mgrs/cvm/cvm.h"
#include "tqc/exec/embed.h"
#include "tqc/exec/modmgr.h"
#include "tqc/exec/xcon.h"
#include "tqc/value/dstr.h"

#include "../repo_home.h"

namespace {

constexpr CVID kModel = 101;
constexpr CVID kTypeAsm = 108;
constexpr CVID kTypeMcomp = 109;
constexpr CVID kAttypeString = 118;
constexpr CVID kBstype = 123;

std::map<std::string, double> g_seconds;

void die(const std::string& what) {
    std::fprintf(stderr, "bench_engine: %s: %s\n", what.c_str(), emi_gettop(0).c_str());
    std::exit(1);
}

void run(const std::string& sql) {
    if (!sqlrt_exec_immediate(sql)) die(sql);
}

// A private home with a repository holding the default model; the session
// open and the managers installed.
class Home {
public:
    Home() {
        const char* tmp = std::getenv("TMPDIR");
        dir_ = bench::make_repo_home(tmp && *tmp ? tmp : "/tmp", "proj", {die, run}, [] {
            run("insert into control ( id , nextid , info ) values ( 3 , 0 , '0114' )");
            if (!Kstdbcr_load_default_model()) die("model");
            run("alter table compver modify (id serial (1000))");
            run("alter table bsite modify (id serial (1000))");
        });
        std::string path = dir_ + "/proj";
        if (!dbs_init(path + "/db") || !dbs_open(path)) die("open");
        mgrs_install_managers();
    }
    ~Home() {
        dbs_close();
        sqlrt_reset();
        std::filesystem::remove_all(dir_);
    }

private:
    std::string dir_;
};

void set_ratio(benchmark::State& state, const std::string& mine, const std::string& peer) {
    if (g_seconds.count(mine) && g_seconds.count(peer) && g_seconds[peer] > 0)
        state.counters["ratio"] = g_seconds[mine] / g_seconds[peer];
}

const char* const kAttrs[] = {"comment", "owner_note", "origin"};

void BM_create_layer(benchmark::State& state) {
    Home home;
    MtxScope mtx(MTX_OPEN());
    DVAL v{};
    dstr_new_value(mtx.id(), &v, "a value");
    std::string text = "l7,a value";
    int n = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        DbTransaction tx;
        DbcvNew cv;
        cv.subsystem = "sub";
        cv.cvtype = "mcomp";
        cv.name = "v" + std::to_string(n++);
        cv.version = "1";
        cv.status = "225";
        cv.has_cvtype = kTypeMcomp;
        cv.has_model = kModel;
        CVID id = dbcv_create(cv);
        for (const char* a : kAttrs)
            dbat_create(id, a, kAttypeString, AtKind::String, text, "a value", 0, 0);
        if (id <= 0 || !tx.commit()) die("layer create");
    }
    g_seconds["layer"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / n;
}

void BM_create_managers(benchmark::State& state) {
    Home home;
    MtxScope mtx(MTX_OPEN());
    DVAL v{};
    dstr_new_value(mtx.id(), &v, "a value");
    dval_set_generic(&v, true);  // attribute values travel as generic cells
    int n = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // One transaction per version on both sides, as a client's command
        // runs: each operation's own level nests inside it.
        MgrsTx tx;
        CVID id = cvm_create("sub", "mcomp", "v" + std::to_string(n++), "1", kModel);
        if (id <= 0) die("cvm_create");
        for (const char* a : kAttrs)
            if (!am_attr_create(id, a, mtx.id(), kAttypeString, &v)) die("am_attr_create");
        if (!tx.commit()) die("managers commit");
    }
    g_seconds["managers"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / n;
    set_ratio(state, "managers", "layer");
}

// A project with n members bound below its root, written straight to the
// layer in batches.
CVID make_project(int n) {
    CVID p = 0;
    CVID root = 0;
    {
        DbTransaction tx;
        DbcvNew cv;
        cv.subsystem = "sub";
        cv.cvtype = "asm";
        cv.name = "p" + std::to_string(n);
        cv.version = "1";
        cv.status = "225";
        cv.is_asm = 1;
        cv.has_cvtype = kTypeAsm;
        cv.has_model = kModel;
        p = dbcv_create(cv);
        cv.cvtype = "mcomp";
        cv.is_asm = 0;
        cv.has_cvtype = kTypeMcomp;
        cv.name = "root" + std::to_string(n);
        root = dbcv_create(cv);
        BSID bs = dbbs_create(p, kBstype, "", 0);
        if (!dbbs_bind(bs, p, p, root) || !tx.commit()) die("project");
    }
    // Each new site points at the one made before it, so that no list walk
    // makes the set-up quadratic.
    BSID prev = 0;
    for (int i = 0; i < n;) {
        DbTransaction tx;
        for (int k = 0; k < 1000 && i < n; ++k, ++i) {
            DbcvNew cv;
            cv.subsystem = "sub";
            cv.cvtype = "mcomp";
            cv.name = "m" + std::to_string(n) + "_" + std::to_string(i);
            cv.version = "1";
            cv.status = "225";
            cv.has_cvtype = kTypeMcomp;
            cv.has_model = kModel;
            CVID c = dbcv_create(cv);
            BSID bs = dbbs_qcreate(root, kBstype, "", prev, "sub/mcomp/x", false);
            if (c <= 0 || bs <= 0 || !dbbs_bind(bs, p, root, c)) die("member");
            prev = bs;
        }
        if (!tx.commit()) die("members");
    }
    return p;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both listings of the project: its members, and the member information a
// client maps onto a directory tree (a path and a cache-file path for each).
void BM_members(benchmark::State& state) {
    Home home;
    int n = static_cast<int>(state.range(0));
    CVID p = make_project(n);
    const std::vector<std::string> attrs{"source"};
    const std::vector<std::string> paths{"mcomp:source", "%cv_name"};
    const std::vector<std::string> caches{"mcomp:source", "%cv_modulo_100/%cv_id"};
    double members_total = 0;
    double info_total = 0;
    int runs = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto members = cvm_asm_members(p);
        members_total += seconds_since(start);
        if (!members || static_cast<int>(members->size()) < n) die("members");
        mgrs_uncache();
        start = std::chrono::steady_clock::now();
        auto info = bsm_project_member_info(p, "/cache", attrs, caches, paths, false);
        info_total += seconds_since(start);
        if (!info || static_cast<int>(info->size()) < 8 * n) die("member info");
        mgrs_uncache();
        ++runs;
    }
    g_seconds["members" + std::to_string(n)] = members_total / runs;
    g_seconds["info" + std::to_string(n)] = info_total / runs;
    state.counters["members_ms"] = 1000 * members_total / runs;
    state.counters["info_ms"] = 1000 * info_total / runs;
    if (n == 100000) {
        set_ratio(state, "members100000", "members10000");
        if (g_seconds["info10000"] > 0)
            state.counters["info_ratio"] = g_seconds["info100000"] / g_seconds["info10000"];
    }
}

}  // namespace

BENCHMARK(BM_create_layer)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_create_managers)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_members)->Arg(10000)->Arg(100000)->Iterations(5)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    MTXID root = MTX_OPEN();
    exec_set_objset(omgr_create(root));
    interp_init();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
