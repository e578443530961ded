// The text dump of kivdb_dump_kst through kiv_zip, and its load through
// kiv_unzip and kivdb_load_kst, beside the engine's own text dump: the
// sqlite3 shell's ".dump" through gzip, and that script read back by the
// shell through gunzip. One database of 200,000 versions with two
// attributes each; each side runs as the same kind of process pipeline, and
// the largest resident size of any of its processes is reported too.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/security.h"
#include "dba/dbschema.h"
#include "kestrion/server.h"
#include "kestrion/sqlrt.h"

extern char** environ;

namespace {

constexpr int kVersions = 200000;

std::map<std::string, double> g_seconds, g_rss_mb;
std::string g_dir;

void die(const std::string& what) {
    std::fprintf(stderr, "bench_dbtools: %s (%d)\n", what.c_str(), sqlrt_status().sqlcode);
    std::exit(1);
}

void run(const std::string& sql) {
    if (!sqlrt_exec_immediate(sql)) die(sql);
}

void make_repository(const std::string& name) {
    run("create database " + name + " with log");
    for (const auto& t : dbschema_tables()) run(*dbtbl_create_text(t.id));
    run("insert into control ( id , nextid , info ) values ( 1 , 0 , '1.0' )");
}

// The home with the server "bsrv" and the database "big".
void setup() {
    if (!g_dir.empty()) return;
    char tmpl[] = "/tmp/kivbench.XXXXXX";
    if (!mkdtemp(tmpl)) die("mkdtemp");
    g_dir = tmpl;
    setenv("KIV_HOME", g_dir.c_str(), 1);
    setenv("KESTRIONSERVER", "bsrv", 1);
    std::string err;
    if (!kst::server_initialise("bsrv", "", 0, &err)) die(err);
    // The tools find the server's host through its connectivity key, and
    // the server's folder in the home.
    std::filesystem::create_directory(g_dir + "/kestrion");
    const std::string key = "SOFTWARE\\KESTRION\\KDHOSTS\\bsrv";
    if (!Registry_Create("", HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS, nullptr) ||
        !Registry_Write("", HKEY_LOCAL_MACHINE, key, "HOST", REG_SZ, "localhost"))
        die("connectivity key");
    make_repository("big");
    run("begin work");
    if (!sqlrt_prepare("cv",
                       "insert into compver (status, create_time, modify_time, owner, is_asm, "
                       "is_model, subsystem, cvtype, name, version, has_cvtype) values ('1', ?, ?, "
                       "'owner', 0, 0, 'sub', 'file', ?, '1', 10001)") ||
        !sqlrt_prepare("at",
                       "insert into attrib (name, modify_time, textval, strval, intval, "
                       "is_attr_of, has_attype) values (?, ?, ?, ?, ?, ?, 116)"))
        die("prepare");
    for (int i = 0; i < kVersions; ++i) {
        std::string name = "src/module_" + std::to_string(i) + ".c";
        if (!sqlrt_execute("cv", {i, i, name})) die("insert compver");
        int cv = sqlrt_status().serial();
        std::string descr = "Description of " + name + "\nwith a second line";
        if (!sqlrt_execute("at", {"descr", i, descr, descr.substr(0, 64), 0, cv}) ||
            !sqlrt_execute("at", {"size", i, SQL_NULL, SQL_NULL, i * 7, cv}))
            die("insert attrib");
    }
    run("commit work");
    sqlrt_close_database();
}

// Runs the commands as a pipeline, the first reading in, the last writing
// out ("" for neither); the seconds it took, and the largest resident size
// of its processes in megabytes.
std::pair<double, double> pipeline(const std::vector<std::vector<std::string>>& cmds,
                                   const std::string& in, const std::string& out) {
    auto t0 = std::chrono::steady_clock::now();
    std::vector<pid_t> pids;
    int prev = -1;
    for (size_t i = 0; i < cmds.size(); ++i) {
        int fds[2] = {-1, -1};
        if (i + 1 < cmds.size() && pipe2(fds, O_CLOEXEC) != 0) die("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (prev >= 0)
            posix_spawn_file_actions_adddup2(&fa, prev, 0);
        else if (!in.empty())
            posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
        if (fds[1] >= 0)
            posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        else if (!out.empty())
            posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
        std::vector<char*> argv;
        for (const auto& a : cmds[i]) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            die("spawn " + cmds[i][0]);
        posix_spawn_file_actions_destroy(&fa);
        pids.push_back(pid);
        if (prev >= 0) close(prev);
        if (fds[1] >= 0) close(fds[1]);
        prev = fds[0];
    }
    double rss = 0;
    for (pid_t pid : pids) {
        int status = 0;
        struct rusage ru {};
        if (wait4(pid, &status, 0, &ru) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            die("a stage failed");
        rss = std::max(rss, ru.ru_maxrss / 1024.0);
    }
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), rss};
}

std::string tool(const char* dir, const char* name) {
    return std::string(dir) + "/" + name;
}

void record(benchmark::State& state, const std::string& key, std::pair<double, double> r) {
    state.SetIterationTime(r.first);
    g_seconds[key] = r.first;
    g_rss_mb[key] = r.second;
    state.counters["max_rss_mb"] = r.second;
}

void BM_DumpZip(benchmark::State& state) {
    setup();
    for (auto _ : state)
        record(state, "dump",
               pipeline({{tool(KIVDB_TOOL_DIR, "kivdb_dump_kst"), "big"},
                         {tool(KIV_UTIL_DIR, "kiv_zip")}},
                        "", g_dir + "/big.dmp.gz"));
}
BENCHMARK(BM_DumpZip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EngineDumpGzip(benchmark::State& state) {
    setup();
    std::string file = *kst::db_find_file("bsrv", "big");
    for (auto _ : state)
        record(state, "engine_dump",
               pipeline({{"sqlite3", file, ".dump"}, {"gzip", "-6"}}, "", g_dir + "/big.sql.gz"));
    state.counters["ratio"] = g_seconds["dump"] / g_seconds["engine_dump"];
}
BENCHMARK(BM_EngineDumpGzip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_UnzipLoad(benchmark::State& state) {
    setup();
    make_repository("copy");
    sqlrt_close_database();
    for (auto _ : state)
        record(state, "load",
               pipeline({{tool(KIV_UTIL_DIR, "kiv_unzip")},
                         {tool(KIVDB_TOOL_DIR, "kivdb_load_kst"), "copy"}},
                        g_dir + "/big.dmp.gz", ""));
}
BENCHMARK(BM_UnzipLoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EngineGunzipRead(benchmark::State& state) {
    setup();
    for (auto _ : state)
        record(state, "engine_load",
               pipeline({{"gzip", "-dc"}, {"sqlite3", g_dir + "/engine_copy.db"}},
                        g_dir + "/big.sql.gz", ""));
    state.counters["ratio"] = g_seconds["load"] / g_seconds["engine_load"];
    std::filesystem::remove_all(g_dir);
}
BENCHMARK(BM_EngineGunzipRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
