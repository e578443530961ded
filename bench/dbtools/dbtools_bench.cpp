// kivdb backup and restore of one database of 200,000 versions with two
// attributes each, beside the engine's own text dump: the sqlite3 shell's
// ".dump" through gzip, and that script read back by the shell through
// gunzip. Also the dump and load tools alone through the compressors. The
// database lives in a copy of the built home, set up and started by
// kiv_setup, so that the commands run as an administrator runs them.
//
// Each side runs as a process tree; the time is the wall-clock time of the
// whole tree, rss_mb the largest sum of the resident sizes of its live
// processes, and private_mb the same for their private memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dba/dbschema.h"
#include "kestrion/server.h"
#include "kestrion/sqlrt.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kVersions = 200000;
constexpr int kFirstId = 100000;

std::map<std::string, double> g_seconds;
std::string g_dir, g_home, g_db, g_engine_file;

void die(const std::string& what) {
    std::fprintf(stderr, "bench_dbtools: %s (%d %s)\n", what.c_str(), sqlrt_status().sqlcode,
                 sqlrt_status().message.c_str());
    std::exit(1);
}

void run(const std::string& sql) {
    if (!sqlrt_exec_immediate(sql)) die(sql);
}

// The memory of a process tree, sampled while it runs: the largest sum over
// its live processes of their resident size, and of their private
// (anonymous) part. The engine reads database files through a map, whose
// pages count as resident though they are the file system's cache.
class TreeMemory {
public:
    explicit TreeMemory(std::vector<pid_t> roots) : roots_(std::move(roots)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                sample();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~TreeMemory() { finish(); }
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    double rss_mb() const { return rss_kb_ / 1024.0; }
    double private_mb() const { return anon_kb_ / 1024.0; }

private:
    static long field_kb(const std::string& status, const char* key) {
        auto at = status.find(key);
        return at == std::string::npos ? 0 : std::atol(status.c_str() + at + std::strlen(key));
    }
    // A process file read whole; empty once the process is gone, which can
    // happen at any moment between the listing and the read.
    static std::string proc_text(const std::string& path) {
        std::string text;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return text;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        return n < 0 ? std::string() : text;
    }
    void sample() {
        std::map<pid_t, pid_t> parent;
        std::error_code ec;
        fs::directory_iterator it("/proc", fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            pid_t pid = std::atoi(it->path().filename().c_str());
            if (pid <= 0) continue;
            std::string text = proc_text(it->path() / "stat");
            auto close = text.rfind(')');
            if (close == std::string::npos) continue;
            int ppid = 0;
            char state = 0;
            if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2)
                parent[pid] = ppid;
        }
        long rss = 0, anon = 0;
        for (auto [pid, ppid] : parent) {
            bool ours = false;
            for (pid_t p = pid; p > 1 && !ours; p = parent.count(p) ? parent[p] : 0)
                ours = std::find(roots_.begin(), roots_.end(), p) != roots_.end();
            if (!ours) continue;
            std::string status = proc_text("/proc/" + std::to_string(pid) + "/status");
            rss += field_kb(status, "VmRSS:");
            anon += field_kb(status, "RssAnon:");
        }
        rss_kb_ = std::max(rss_kb_.load(), rss);
        anon_kb_ = std::max(anon_kb_.load(), anon);
    }

    std::vector<pid_t> roots_;
    std::atomic<bool> stop_{false};
    std::atomic<long> rss_kb_{0}, anon_kb_{0};
    std::thread thread_;
};

struct Run {
    double seconds = 0;
    double rss_mb = 0;      // the tree's resident size at its largest
    double private_mb = 0;  // its private part at the largest
};

// Runs the commands as a pipeline, the first reading in, the last writing
// out ("" for neither): how long it took and the memory of its processes.
Run pipeline(const std::vector<std::vector<std::string>>& cmds, const std::string& in,
             const std::string& out) {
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
        else
            posix_spawn_file_actions_addopen(&fa, 0, in.empty() ? "/dev/null" : in.c_str(),
                                             O_RDONLY, 0);
        if (fds[1] >= 0)
            posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        else
            posix_spawn_file_actions_addopen(&fa, 1, out.empty() ? "/dev/null" : out.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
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
    TreeMemory memory(pids);
    for (pid_t pid : pids) {
        int status = 0;
        if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            die("a stage failed: " + cmds[0][0]);
    }
    memory.finish();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
            memory.rss_mb(), memory.private_mb()};
}

std::string home_program(const std::string& relative) {
    return g_home + "/" + relative;
}

void must(const std::vector<std::string>& argv) {
    pipeline({argv}, "", g_dir + "/setup.log");
}

// The built home copied without its machine state, as a fresh home.
void copy_home(const std::string& from, const std::string& to) {
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from)) {
        std::string name = entry.path().filename().string();
        fs::path target = fs::path(to) / name;
        if (name == "var" || name == "log")
            fs::create_directory(target);
        else
            fs::copy(entry.path(), target,
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    fs::remove(fs::path(to) / "etc" / "_router.adr");
}

// Stops the home's daemons and removes it, whichever benchmarks ran.
void teardown() {
    pipeline({{home_program("bin/kiv_setup"), "stop"}}, "", g_dir + "/stop.log");
    fs::remove_all(g_dir);
}

// The started home and its database dbs/big, filled through the runtime.
void setup() {
    if (!g_dir.empty()) return;
    char tmpl[] = "/tmp/kivbench.XXXXXX";
    if (!mkdtemp(tmpl)) die("mkdtemp");
    g_dir = tmpl;
    g_home = g_dir + "/home";
    copy_home(KIV_BUILT_HOME, g_home);
    fs::create_directories(g_dir + "/tmp");
    fs::create_directories(g_dir + "/dbs");
    setenv("KIV_HOME", g_home.c_str(), 1);
    setenv("TMPDIR", (g_dir + "/tmp").c_str(), 1);
    setenv("PATH", (g_home + "/bin:" + g_home + "/kestrion/bin:/usr/bin:/bin").c_str(), 1);
    must({home_program("bin/kiv_setup"), "init"});
    must({home_program("bin/kiv_setup"), "start"});
    std::atexit(teardown);
    // Room for the database, its restored copy and the engine's copy.
    must({home_program("bin/kivsrv"), "expand", "/size", "8000000", "/p", g_dir + "/kiv.001", "/d",
          "kiv", "/y"});
    g_db = g_dir + "/dbs/big";
    must({home_program("bin/kivdb"), "create", g_db});
    std::string stored;
    std::ifstream(g_db + "/db/kestriondb") >> stored;
    auto at = stored.find('@');
    if (at == std::string::npos) die("no server name in " + stored);
    setenv("KESTRIONSERVER", stored.substr(at + 1).c_str(), 1);
    if (!sqlrt_open_database(stored)) die("open " + stored);
    run("begin work");
    if (!sqlrt_prepare("cv",
                       "insert into compver (id, status, create_time, modify_time, owner, is_asm, "
                       "is_model, subsystem, cvtype, name, version, has_cvtype) values (?, '1', ?, "
                       "?, 'owner', 0, 0, 'sub', 'file', ?, '1', 10001)") ||
        !sqlrt_prepare("at",
                       "insert into attrib (name, modify_time, textval, strval, intval, "
                       "is_attr_of, has_attype) values (?, ?, ?, ?, ?, ?, 116)"))
        die("prepare");
    for (int i = 0; i < kVersions; ++i) {
        std::string name = "src/module_" + std::to_string(i) + ".c";
        // Ids above those of the model the database was created with.
        int cv = kFirstId + i;
        if (!sqlrt_execute("cv", {cv, i, i, name})) die("insert compver");
        std::string descr = "Description of " + name + "\nwith a second line";
        if (!sqlrt_execute("at", {"descr", i, descr, descr.substr(0, 64), 0, cv}) ||
            !sqlrt_execute("at", {"size", i, SQL_NULL, SQL_NULL, i * 7, cv}))
            die("insert attrib");
    }
    run("commit work");
    sqlrt_close_database();
    g_engine_file = kst::db_find_file(stored.substr(at + 1), "big").value_or("");
    if (g_engine_file.empty()) die("no database file for big");
}

void record(benchmark::State& state, const std::string& key, const Run& r) {
    state.SetIterationTime(r.seconds);
    g_seconds[key] = r.seconds;
    state.counters["rss_mb"] = r.rss_mb;
    state.counters["private_mb"] = r.private_mb;
}

void BM_KivdbBackup(benchmark::State& state) {
    setup();
    for (auto _ : state)
        record(state, "backup",
               pipeline({{home_program("bin/kivdb"), "backup", g_db, "/to", g_dir + "/big.sbk",
                          "/no_check"}},
                        "", g_dir + "/backup.log"));
}
BENCHMARK(BM_KivdbBackup)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EngineDumpGzip(benchmark::State& state) {
    setup();
    for (auto _ : state)
        record(state, "engine_dump",
               pipeline({{"sqlite3", g_engine_file, ".dump"}, {"gzip", "-6"}}, "",
                        g_dir + "/big.sql.gz"));
    state.counters["backup_ratio"] = g_seconds["backup"] / g_seconds["engine_dump"];
}
BENCHMARK(BM_EngineDumpGzip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_KivdbRestore(benchmark::State& state) {
    setup();
    for (auto _ : state)
        record(state, "restore",
               pipeline({{home_program("bin/kivdb"), "restore", g_dir + "/big.sbk", "/to",
                          g_dir + "/dbs/copy"}},
                        "", g_dir + "/restore.log"));
}
BENCHMARK(BM_KivdbRestore)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EngineGunzipRead(benchmark::State& state) {
    setup();
    for (auto _ : state)
        record(state, "engine_load",
               pipeline({{"gzip", "-dc"}, {"sqlite3", g_dir + "/engine_copy.db"}},
                        g_dir + "/big.sql.gz", ""));
    state.counters["restore_ratio"] = g_seconds["restore"] / g_seconds["engine_load"];
}
BENCHMARK(BM_EngineGunzipRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The text dump and load tools alone, through the compressors.
void BM_DumpZip(benchmark::State& state) {
    setup();
    for (auto _ : state)
        record(state, "dump",
               pipeline({{home_program("bin/dbutil/kivdb_dump_kst"), "big"},
                         {home_program("bin/util/kiv_zip")}},
                        "", g_dir + "/big.dmp.gz"));
    state.counters["dump_ratio"] = g_seconds["dump"] / g_seconds["engine_dump"];
}
BENCHMARK(BM_DumpZip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_UnzipLoad(benchmark::State& state) {
    setup();
    if (!sqlrt_exec_immediate("create database loaded with log")) die("create loaded");
    for (const auto& t : dbschema_tables()) run(*dbtbl_create_text(t.id));
    run("insert into control ( id , nextid , info ) values ( 1 , 0 , '1.0' )");
    sqlrt_close_database();
    for (auto _ : state)
        record(state, "load",
               pipeline({{home_program("bin/util/kiv_unzip")},
                         {home_program("bin/dbutil/kivdb_load_kst"), "loaded"}},
                        g_dir + "/big.dmp.gz", ""));
    state.counters["load_ratio"] = g_seconds["load"] / g_seconds["engine_load"];
}
BENCHMARK(BM_UnzipLoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
