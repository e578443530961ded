// The database layer's costs beside SQLite written directly:
//
//   create   100,000 versions with three attributes each, 1000 versions per
//            transaction, through dbcv_create / dbat_create, and the same
//            rows inserted with prepared statements into a plain SQLite file
//            holding the same tables and indexes (the runtime's translation
//            of the schema), with the same durability (WAL, full sync).
//   scale    identify, attribute read and relation lookup at 10,000 and at
//            1,000,000 versions.
//   listing  a cursor over every version (the columns of a version record),
//            fetched to the end at 10,000 and at 1,000,000 versions: its
//            peak memory (the anonymous memory of the process, sampled as
//            rows come; the database file's pages are the engine's map, not
//            the cursor's) and its time per row beside SQLite stepping the
//            same query itself; and what the layer's listing of every
//            version (its pattern query) holds when it returns.
//
// Each database lives in a private home of its own, removed at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "dba/dbschema.h"
#include "dbi/attr.h"
#include "dbi/dbcv.h"
#include "dbi/dbcv_query.h"
#include "dbi/dbs.h"
#include "dbi/relation.h"
#include "emi/emi.h"
#include "kestrion/server.h"
#include "kestrion/sqlrt.h"
#include "kestrion/translate.h"

#include "../repo_home.h"

namespace {

constexpr int kVersions = 100000;
constexpr int kBatch = 1000;
constexpr CVID kAttype = 116;  // any id: the layer does not check it

std::map<std::string, double> g_seconds;  // per benchmark, for the ratios

void die(const std::string& what) {
    std::fprintf(stderr, "bench_db: %s: %s\n", what.c_str(), emi_gettop(0).c_str());
    std::exit(1);
}

// A private home with the server "bsrv" and the repository database "name"
// holding every table and index; the engine session open on it.
class Home {
public:
    explicit Home(const std::string& name) {
        dir_ = bench::make_repo_home("/tmp", name, {die, run}, nullptr);
        path_ = dir_ + "/" + name;
        if (!dbs_init(path_ + "/db") || !dbs_open(path_)) die("open");
        file_ = *kst::db_find_file("bsrv", name);
    }
    ~Home() {
        dbs_close();
        sqlrt_reset();
        std::filesystem::remove_all(dir_);
    }
    const std::string& file() const { return file_; }
    void close() { dbs_close(); }
    void open() {
        if (!dbs_open(path_)) die("open");
    }
    static void run(const std::string& sql) {
        if (!sqlrt_exec_immediate(sql)) die(sql + " (" + sqlrt_status().message + ")");
    }

private:
    std::string dir_, path_, file_;
};

std::string name_of(int i) {
    return "file" + std::to_string(i) + ".c";
}

// One version and its three attributes through the layer.
void layer_version(int i) {
    DbcvNew cv;
    cv.subsystem = "sub";
    cv.cvtype = "file";
    cv.name = name_of(i);
    cv.version = "1";
    cv.owner = "ann";
    cv.status = "10";
    cv.create_time = 1000 + i;
    CVID id = dbcv_create(cv);
    if (id <= 0) die("dbcv_create");
    std::string n = std::to_string(i);
    if (dbat_create(id, "size", kAttype, AtKind::Int, n, "", i, 0) == ATREF_NULL ||
        dbat_create(id, "owner_note", kAttype, AtKind::String, "\"note " + n + "\"", "note " + n, 0,
                    0) == ATREF_NULL ||
        dbat_create(id, "weight", kAttype, AtKind::Float, n + ".5", "", 0, i + 0.5) == ATREF_NULL)
        die("dbat_create");
}

void BM_CreateLayer(benchmark::State& state) {
    Home home("blayer");
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kVersions; i += kBatch) {
            int level = dbt_start();
            for (int j = i; j < i + kBatch; ++j) layer_version(j);
            if (!dbt_commit(level)) die("commit");
        }
        g_seconds["create_layer"] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["us_per_version"] = g_seconds["create_layer"] * 1e6 / kVersions;
}
BENCHMARK(BM_CreateLayer)->Iterations(1)->Unit(benchmark::kMillisecond);

// The engine's statement for a schema text of the server's dialect.
std::string engine_sql(const std::string& text) {
    auto plan = kst::kst_translate(text);
    if (!plan) die("translate " + text);
    return plan->sql;
}

void exec(sqlite3* db, const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
        std::fprintf(stderr, "bench_db: %s: %s\n", sql.c_str(), msg ? msg : "");
        std::exit(1);
    }
}

void BM_CreateSqlite(benchmark::State& state) {
    char tmpl[] = "/tmp/kivbench.XXXXXX";
    if (!mkdtemp(tmpl)) die("mkdtemp");
    std::string dir = tmpl;
    sqlite3* db = nullptr;
    sqlite3_open((dir + "/peer.db").c_str(), &db);
    exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL");
    for (const auto& t : dbschema_tables()) exec(db, engine_sql(*dbtbl_create_text(t.id)));
    for (const auto& i : dbschema_indexes())
        if (!i.name.empty()) exec(db, engine_sql(dbidx_create_text(i)));
    sqlite3_stmt *cv = nullptr, *at = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO compver (id, status, create_time, modify_time, owner, "
                       "is_asm, is_model, subsystem, cvtype, name, version) VALUES "
                       "(?1, '10', ?2, ?2, 'ann', 0, 0, 'sub', 'file', ?3, '1')",
                       -1, &cv, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO attrib (id, name, modify_time, textval, strval, intval, "
                       "floatval, is_attr_of, has_attype) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                       "?7, ?8, 116)",
                       -1, &at, nullptr);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        int atid = 10001;
        for (int i = 0; i < kVersions; i += kBatch) {
            exec(db, "BEGIN IMMEDIATE");
            for (int j = i; j < i + kBatch; ++j) {
                int id = 10001 + j;
                std::string name = name_of(j), n = std::to_string(j), note = "note " + n;
                sqlite3_bind_int(cv, 1, id);
                sqlite3_bind_int(cv, 2, 1000 + j);
                sqlite3_bind_text(cv, 3, name.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_step(cv);
                sqlite3_reset(cv);
                struct {
                    const char* name;
                    std::string text;
                    const char* str;
                    int ival;
                    double fval;
                } rows[] = {{"size", n, nullptr, j, 0},
                            {"owner_note", "\"" + note + "\"", note.c_str(), 0, 0},
                            {"weight", n + ".5", nullptr, 0, j + 0.5}};
                for (const auto& r : rows) {
                    sqlite3_bind_int(at, 1, atid++);
                    sqlite3_bind_text(at, 2, r.name, -1, SQLITE_STATIC);
                    sqlite3_bind_int(at, 3, 1000 + j);
                    sqlite3_bind_text(at, 4, r.text.c_str(), -1, SQLITE_TRANSIENT);
                    if (r.str)
                        sqlite3_bind_text(at, 5, r.str, -1, SQLITE_TRANSIENT);
                    else
                        sqlite3_bind_null(at, 5);
                    sqlite3_bind_int(at, 6, r.ival);
                    sqlite3_bind_double(at, 7, r.fval);
                    sqlite3_bind_int(at, 8, id);
                    if (sqlite3_step(at) != SQLITE_DONE) die("peer insert");
                    sqlite3_reset(at);
                }
            }
            exec(db, "COMMIT");
        }
        g_seconds["create_sqlite"] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    sqlite3_finalize(cv);
    sqlite3_finalize(at);
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
    state.counters["us_per_version"] = g_seconds["create_sqlite"] * 1e6 / kVersions;
}
BENCHMARK(BM_CreateSqlite)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Lookups at two sizes ---------------------------------------------------------------

// Fills the database file with n versions, three attributes and one
// successor relation each, straight through the engine: the rows are what
// the layer writes, only faster to make. An insert runs no trigger, and the
// serial counters go on above the ids found in the table.
void populate(const std::string& file, int n) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    exec(db, "PRAGMA synchronous=OFF; BEGIN");
    exec(db, "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < " +
                 std::to_string(n) +
                 ") INSERT INTO compver (id, status, create_time, modify_time, owner, is_asm, "
                 "is_model, subsystem, cvtype, name, version) SELECT 10001 + i, '10', 1000, 1000, "
                 "'ann', 0, 0, 'sub', 'file', 'file' || i || '.c', '1' FROM k");
    exec(db,
         "INSERT INTO attrib (id, name, modify_time, textval, strval, intval, floatval, "
         "is_attr_of, has_attype) SELECT id * 3 + a.k, a.name, 1000, CAST(id AS TEXT), NULL, id, "
         "0, id, 116 FROM compver, (SELECT 0 AS k, 'size' AS name UNION ALL SELECT 1, "
         "'owner_note' UNION ALL SELECT 2, 'weight') AS a");
    exec(db,
         "INSERT INTO relate (name, from_cv, to_cv, create_time) SELECT 'successor', id, id + 1, "
         "1000 FROM compver WHERE id < 10000 + " +
             std::to_string(n));
    exec(db, "COMMIT; ANALYZE");
    sqlite3_close(db);
}

// The database of the lookups, rebuilt when the size changes.
std::unique_ptr<Home> g_scale;
int g_scale_n = 0;

void scale_db(int n) {
    if (g_scale_n == n) return;
    g_scale.reset();
    g_scale = std::make_unique<Home>("bscale");
    g_scale->close();
    populate(g_scale->file(), n);
    g_scale->open();
    g_scale_n = n;
}

using Lookup = void (*)(int i);

void identify(int i) {
    CVID id = dbcv_identify("sub", "file", name_of(i), "1");
    if (id <= 0) die("identify");
}
void attr_read(int i) {
    ATREF at = dbat_get_atid(10001 + i, "size");
    auto text = dbat_textval(at);
    if (!text) die("attribute read");
    benchmark::DoNotOptimize(text);
}
void relation(int i) {
    auto to = dbre_related_cvs(10001 + i, "successor", true);
    if (!to || to->empty()) die("relation lookup");
}

void run_lookups(benchmark::State& state, const std::string& label, Lookup op) {
    int n = static_cast<int>(state.range(0));
    scale_db(n);
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> pick(0, n - 2);
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) op(pick(rng));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    g_seconds[label + "/" + std::to_string(n)] = secs / static_cast<double>(state.iterations());
}

// The process's anonymous resident memory in MB (heap and stacks).
double anon_mb() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    double kb = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "RssAnon: %lf", &kb) == 1) break;
    std::fclose(f);
    return kb / 1024;
}

constexpr const char* kListing =
    "select id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, "
    "name, version, release, is_product, has_cvtype, has_model, has_super_type from compver";

// Fetches every version through a cursor of the runtime; records the peak
// memory above what the process held before OPEN and the time per row.
void BM_Listing(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    scale_db(n);
    std::int32_t id, ctime, mtime, is_asm, is_model;
    std::optional<std::int32_t> release, is_product, cvtype_id, model, super;
    std::string status, owner, subsystem, cvtype, name, version;
    SqlOutputs out{SqlOut(id),         SqlOut(status),    SqlOut(ctime),    SqlOut(mtime),
                   SqlOut(owner),      SqlOut(is_asm),    SqlOut(is_model), SqlOut(subsystem),
                   SqlOut(cvtype),     SqlOut(name),      SqlOut(version),  SqlOut(release),
                   SqlOut(is_product), SqlOut(cvtype_id), SqlOut(model),    SqlOut(super)};
    for (auto _ : state) {
        double base = anon_mb(), peak = base;
        auto t0 = std::chrono::steady_clock::now();
        if (!sqlrt_prepare("listing_q", kListing) || !sqlrt_declare("listing_c", "listing_q") ||
            !sqlrt_open("listing_c"))
            die("listing open");
        int rows = 0;
        while (sqlrt_fetch("listing_c", out))
            if (++rows % 4096 == 0) peak = std::max(peak, anon_mb());
        if (sqlrt_status().sqlcode != SQL_NOTFOUND || rows != n) die("listing fetch");
        peak = std::max(peak, anon_mb());
        sqlrt_close("listing_c");
        sqlrt_free("listing_c");
        sqlrt_free("listing_q");
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        g_seconds["listing/" + std::to_string(n)] = secs / n;
        g_seconds["listing_mb/" + std::to_string(n)] = peak - base;
        state.counters["peak_MB"] = peak - base;
    }
    // The peer: SQLite stepping the same query on the same file.
    sqlite3* db = nullptr;
    sqlite3_open_v2(g_scale->file().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, kListing, -1, &st, nullptr) != SQLITE_OK) die("peer listing");
    auto t0 = std::chrono::steady_clock::now();
    int rows = 0;
    for (; sqlite3_step(st) == SQLITE_ROW; ++rows) {
        for (int c = 0; c < 16; ++c) {
            if (sqlite3_column_type(st, c) == SQLITE_TEXT)
                name.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                            static_cast<size_t>(sqlite3_column_bytes(st, c)));
            else
                id = sqlite3_column_int(st, c);
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sqlite3_finalize(st);
    sqlite3_close(db);
    if (rows != n) die("peer listing rows");
    g_seconds["listing_sqlite/" + std::to_string(n)] = secs / n;
}

// The layer's listing of every version (the pattern query with all four
// parts "*"): the id list it returns (four bytes a version) and the
// records of the cache's ring are what it keeps.
void BM_ListingLayer(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    scale_db(n);
    for (auto _ : state) {
        dbs_uncache();
        double base = anon_mb();
        auto ids = dbcv_query("*", "*", "*", "*");
        if (!ids || static_cast<int>(ids->size()) != n) die("layer listing");
        double used = anon_mb() - base;
        g_seconds["layer_mb/" + std::to_string(n)] = used;
        state.counters["held_MB"] = used;
    }
}

void ratio(const char* what, double num, double den, double limit) {
    double r = den > 0 ? num / den : 0;
    std::printf("%-40s %6.2f  (limit %.1f)%s\n", what, r, limit, r <= limit ? "" : "  OVER");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const struct {
        const char* label;
        Lookup op;
    } kinds[] = {{"identify", identify}, {"attr_read", attr_read}, {"relation", relation}};
    // Size by size, so that each database is built once.
    for (int n : {10000, 1000000}) {
        for (const auto& k : kinds)
            benchmark::RegisterBenchmark(
                (std::string("BM_") + k.label).c_str(),
                [k](benchmark::State& s) { run_lookups(s, k.label, k.op); })
                ->Arg(n)
                ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("BM_Listing", BM_Listing)
            ->Arg(n)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_ListingLayer", BM_ListingLayer)
            ->Arg(n)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    g_scale.reset();
    std::printf("\nratios\n");
    ratio("create: layer / sqlite", g_seconds["create_layer"], g_seconds["create_sqlite"], 2);
    for (const auto& k : kinds)
        ratio((std::string(k.label) + ": 1,000,000 / 10,000").c_str(),
              g_seconds[std::string(k.label) + "/1000000"],
              g_seconds[std::string(k.label) + "/10000"], 2);
    std::printf("listing peak memory: %.1f MB at 10,000 versions, %.1f MB at 1,000,000\n",
                g_seconds["listing_mb/10000"], g_seconds["listing_mb/1000000"]);
    // Flat: the larger listing may take a few MB more (the engine's page
    // cache fills up to its limit), never memory per row.
    ratio("listing memory: 1,000,000 - 10,000 (MB)",
          g_seconds["listing_mb/1000000"] - g_seconds["listing_mb/10000"], 1, 40);
    std::printf("layer listing holds: %.1f MB at 10,000 versions, %.1f MB at 1,000,000\n",
                g_seconds["layer_mb/10000"], g_seconds["layer_mb/1000000"]);
    ratio("listing per row: runtime / sqlite", g_seconds["listing/1000000"],
          g_seconds["listing_sqlite/1000000"], 4);
    benchmark::Shutdown();
    return 0;
}
