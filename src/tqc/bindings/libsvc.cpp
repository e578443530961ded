// Taqen library services: the tqclib keys beside process control and the
// directory scan, and the C side of the job scheduler.
#include "tqc/bindings/libsvc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <vector>

#include "base/path.h"
#include "base/strutil.h"
#include "platform/host.h"
#include "tqc/bindings/fileio.h"
#include "tqc/exec/ccall.h"
#include "tqc/exec/embed.h"
#include "tqc/exec/modmgr.h"
#include "tqc/exec/profiler.h"
#include "tqc/exec/trace.h"
#include "tqc/exec/xcon.h"
#include "tqc/image/oimg.h"
#include "tqc/image/oseg.h"
#include "tqc/image/symbols.h"
#include "tqc/value/bnry.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"
#include "tqc/value/tabl.h"
#include "util/date.h"
#include "util/scanner.h"

namespace {

bool verbose = false;

// ---- job monitors -----------------------------------------------------------------

struct Monitor {
    JobMonitorFn fn;
    std::vector<unsigned char> data;
};
std::map<std::int32_t, Monitor> monitors;
std::int32_t next_monitor = 1;

// Opens a context for one scheduler call and closes it at the end.
struct CallMtx {
    MTXID id = mtx_open(__FILE__, __LINE__);
    ~CallMtx() {
        if (id != MTXID_BAD) mtx_close(id);
    }
};

void copy_result(int, DVAL* result, std::span<const unsigned char> data) {
    DVAL* dst;
    if (data.size() != sizeof dst) return;
    std::memcpy(&dst, data.data(), sizeof dst);
    dval_copy_cell(result, dst);
}

// Sets a monitor through the scheduler; its handle, or 0. The function runs
// with the data kept here; the binary the scheduler holds carries the data
// too unless it is private (an address of this process).
std::int32_t set_monitor(int job, JobMonitorFn fn, std::span<const unsigned char> data,
                         bool private_data);

std::int32_t set_copy_monitor(int job, DVAL* dst) {
    unsigned char bytes[sizeof dst];
    std::memcpy(bytes, &dst, sizeof dst);
    return set_monitor(job, copy_result, bytes, true);
}

// ---- the keys -----------------------------------------------------------------------

void Tqclib_set_verbose(int flag) {
    verbose = flag != 0;
}

void Tqclib_trace_abort() {
    ccall_abort_requested = true;
}

int Tqclib_get_time() {
    return static_cast<int>(std::time(nullptr));
}

int Tqclib_get_time_ms() {
    return sdl_time_of_day_ms();
}

std::string Tqclib_dtptest(std::span<const char* const> args) {
    std::vector<std::string> v(args.begin(), args.end());
    return dtp_test(v);
}

int Tqclib_string2time(std::string_view text) {
    return dtp_parse(text);
}

void Tqclib_nothing() {}

int Tqclib_dump_is_set() {
    return 0;
}

int Tqclib_trace_is_set() {
    return exec_trace_is_set();
}

int Tqclib_start_ftrace(std::string_view f) {
    return exec_start_ftrace(f);
}
int Tqclib_stop_ftrace(std::string_view f) {
    return exec_stop_ftrace(f);
}
int Tqclib_ftrace_is_set(std::string_view f) {
    return exec_ftrace_is_set(f);
}

void Tqclib_dump_profile(int, int) {
    exec_prof_dump(Tqcio_redirect_stream(stdout));
}

int Tqclib_mtx_dump(int, std::string_view) {
    return 1;
}

int Tqclib_comp_rules(std::span<const char* const> rules) {
    return tqlex_compile_rules(std::vector<std::string>(rules.begin(), rules.end()));
}

void Tqclib_del_rules(int h) {
    tqlex_free_rules(h);
}

int Tqclib_start_scan(int rules, std::string_view text) {
    return tqlex_start_scan(rules, text);
}

void Tqclib_end_scan(int scan) {
    tqlex_end_scan(scan);
}

std::string Tqclib_next_token(int scan) {
    return tqlex_next_token(scan).value_or("");
}

std::string Tqclib_token_text(int scan) {
    return tqlex_token_text(scan);
}

std::vector<std::string> Tqclib_get_libraries() {
    return omgr_list_libraries(exec_get_objset());
}

std::vector<std::string> Tqclib_get_modules() {
    return omgr_list_modules(exec_get_objset());
}

int Tqclib_have_library(const char* path) {
    return omgr_have_library(exec_get_objset(), path);
}

int Tqclib_have_module(const char* name) {
    return omgr_have_module(exec_get_objset(), name);
}

int Tqclib_have_function(const char* module, const char* function) {
    OSET* oset = exec_get_objset();
    int id = omgr_find_module(oset, module);
    if (id < 0) {
        if (verbose) std::fputs("getobjid returned OBJID_BAD\n", stdout);
        return 0;
    }
    bool was = oimg_verbose();
    if (verbose) oimg_set_verbose(true);
    int found = 0;
    const OSEG* fsym = omgr_lock_segment(oset, id, OSID_FSYM);
    const OSEG* names = fsym ? omgr_lock_segment(oset, id, OSID_NAMES) : nullptr;
    if (!fsym) {
        if (verbose) std::fputs("lockseg returned nil fsymseg\n", stdout);
    } else if (!names) {
        if (verbose) std::fputs("lockseg returned nil strsseg\n", stdout);
    } else {
        found = fsym_find_byname(fsym, names, function, false) != nullptr;
    }
    if (names) omgr_unlock_segment(oset, id, OSID_NAMES);
    if (fsym) omgr_unlock_segment(oset, id, OSID_FSYM);
    oimg_set_verbose(was);
    return found;
}

// The type text of a type specification: the name of its template cell.
std::string type_text(OSET* oset, int id, OSEGINX tspec) {
    if (tspec == OSEGINX_BAD) return "void";
    const auto* t = static_cast<const TSPC*>(omgr_get_elmt_in(oset, id, tspec, OSID_TSPC));
    const auto* d =
        t ? static_cast<const DVAL*>(omgr_get_elmt_in(oset, id, t->dvalinx, OSID_DVAL)) : nullptr;
    return d ? dutl_type_name(d) : "";
}

// "result(param,param...)" of a public function; "" when there is none.
std::string Tqclib_function_form(const char* module, const char* function) {
    OSET* oset = exec_get_objset();
    int id = omgr_find_module(oset, module);
    if (id < 0) return "";
    const OSEG* fsym = omgr_lock_segment(oset, id, OSID_FSYM);
    const OSEG* names = fsym ? omgr_lock_segment(oset, id, OSID_NAMES) : nullptr;
    const OSEG* ilst = names ? omgr_lock_segment(oset, id, OSID_ILST) : nullptr;
    std::string form;
    const FSYM* f = ilst ? fsym_find_byname(fsym, names, function, false) : nullptr;
    if (f) {
        form = type_text(oset, id, f->tspec) + "(";
        bool first = true;
        for (ILST param : ilst_list(ilst, f->flst)) {
            const auto* d = static_cast<const DSYM*>(omgr_get_elmt_in(oset, id, param, OSID_DSYM));
            if (!first) form += ",";
            form += d ? type_text(oset, id, d->tspec) : "";
            first = false;
        }
        form += ")";
    }
    if (ilst) omgr_unlock_segment(oset, id, OSID_ILST);
    if (names) omgr_unlock_segment(oset, id, OSID_NAMES);
    if (fsym) omgr_unlock_segment(oset, id, OSID_FSYM);
    return form;
}

// The monitor binary: a generic value holding a binary whose first 4 bytes
// are a live monitor handle.
void Tqclib_C_job_monitor(CCALLREC& rec, int job, DVAL* result, DVAL* monitor) {
    if (dval_get_gnrcbt(monitor) != BT_BINARY || !bnry_dval_block(monitor)) {
        return bindings_refuse(rec, "the job monitor is not a binary");
    }
    std::string_view bytes = bnry_view(bnry_dval_block(monitor));
    std::int32_t h = 0;
    if (bytes.size() >= 4) std::memcpy(&h, bytes.data(), 4);
    auto it = monitors.find(h);
    if (bytes.size() < 4 || it == monitors.end()) {
        return bindings_refuse(rec, "no job monitor " + std::to_string(h));
    }
    Monitor m = std::move(it->second);
    monitors.erase(it);  // a job's result is set once
    m.fn(job, result, m.data);
}

bool string_keyed(DVAL* table) {
    if (dval_get_basetype(table) != BT_TABLE || !is_init(table)) return false;
    const DVAL *kt = nullptr, *vt = nullptr;
    tabl_templates(table, &kt, &vt);
    return kt && dval_get_gnrcbt(kt) == BT_STRING;
}

std::string Tqclib_keyword_replace_key(CCALLREC& rec, std::string_view text, DVAL* table) {
    if (!string_keyed(table)) {
        bindings_refuse(rec, "the keywords are not a table with string keys");
        return "";
    }
    return Tqclib_keyword_replace(text, table);
}

template <auto Fn>
bool guarded(CCALLREC& rec, std::span<const CcallArg> args) {
    bindings_refused_reset();
    bool ok = ccall_bind<Fn>()(rec, args);
    return ok && !bindings_refused();
}

constexpr CcallEntry kSvcTable[] = {
    {"tqclib:Tqclib_set_verbose", guarded<&Tqclib_set_verbose>},
    {"tqclib:Tqclib_add_slib", guarded<&Tqclib_add_slib_impl>},
    {"tqclib:Tqclib_add_tqlib", guarded<&Tqclib_add_tqlib_impl>},
    {"tqclib:Tqclib_trace_abort", guarded<&Tqclib_trace_abort>},
    {"tqclib:Tqclib_get_time", guarded<&Tqclib_get_time>},
    {"tqclib:Tqclib_get_time_ms", guarded<&Tqclib_get_time_ms>},
    {"tqclib:Tqclib_dtptest", guarded<&Tqclib_dtptest>},
    {"tqclib:Tqclib_time2string", guarded<&Tqclib_time2string>},
    {"tqclib:Tqclib_string2time", guarded<&Tqclib_string2time>},
    {"tqclib:Tqclib_start_dump", guarded<&Tqclib_nothing>},
    {"tqclib:Tqclib_stop_dump", guarded<&Tqclib_nothing>},
    {"tqclib:Tqclib_dump_is_set", guarded<&Tqclib_dump_is_set>},
    {"tqclib:Tqclib_start_trace", guarded<&exec_start_trace>},
    {"tqclib:Tqclib_stop_trace", guarded<&exec_stop_trace>},
    {"tqclib:Tqclib_trace_is_set", guarded<&Tqclib_trace_is_set>},
    {"tqclib:Tqclib_start_ftrace", guarded<&Tqclib_start_ftrace>},
    {"tqclib:Tqclib_stop_ftrace", guarded<&Tqclib_stop_ftrace>},
    {"tqclib:Tqclib_ftrace_is_set", guarded<&Tqclib_ftrace_is_set>},
    {"tqclib:Tqclib_traced_funcs", guarded<&exec_traced_funcs>},
    {"tqclib:Tqclib_set_trace_length", guarded<&exec_set_trace_length>},
    {"tqclib:Tqclib_get_trace_length", guarded<&exec_get_trace_length>},
    {"tqclib:Tqclib_start_profile", guarded<&exec_prof_start>},
    {"tqclib:Tqclib_stop_profile", guarded<&exec_prof_stop>},
    {"tqclib:Tqclib_clear_profile", guarded<&exec_prof_clear>},
    {"tqclib:Tqclib_dump_profile", guarded<&Tqclib_dump_profile>},
    {"tqclib:Tqclib_mtx_dump", guarded<&Tqclib_mtx_dump>},
    {"tqclib:Tqclib_comp_rules", guarded<&Tqclib_comp_rules>},
    {"tqclib:Tqclib_del_rules", guarded<&Tqclib_del_rules>},
    {"tqclib:Tqclib_start_scan", guarded<&Tqclib_start_scan>},
    {"tqclib:Tqclib_end_scan", guarded<&Tqclib_end_scan>},
    {"tqclib:Tqclib_next_token", guarded<&Tqclib_next_token>},
    {"tqclib:Tqclib_token_text", guarded<&Tqclib_token_text>},
    {"tqclib:Tqclib_keyword_replace", guarded<&Tqclib_keyword_replace_key>},
    {"tqclib:Tqclib_get_libraries", guarded<&Tqclib_get_libraries>},
    {"tqclib:Tqclib_get_modules", guarded<&Tqclib_get_modules>},
    {"tqclib:Tqclib_have_library", guarded<&Tqclib_have_library>},
    {"tqclib:Tqclib_have_module", guarded<&Tqclib_have_module>},
    {"tqclib:Tqclib_have_function", guarded<&Tqclib_have_function>},
    {"tqclib:Tqclib_function_form", guarded<&Tqclib_function_form>},
    {"tqclib:Tqclib_host_id", guarded<&Tqclib_host_id>},
    {"tqclib:Tqclib_C_job_monitor", guarded<&Tqclib_C_job_monitor>},
};

}  // namespace

void bindings_register_tqclib_svc() {
    ccall_add_table(kSvcTable);
}

MTXID tqclib_get_tmpmtxid() {
    static MTXID scratch = MTXID_BAD;
    if (scratch != MTXID_BAD) {
        mtx_clear(scratch);
        return scratch;
    }
    scratch = mtx_open(__FILE__, __LINE__);
    if (scratch == MTXID_BAD) std::fputs("tqclib_get_tmpmtxid: mtx_open() failed.\n", stderr);
    return scratch;
}

int Tqclib_add_slib_impl(std::string_view path) {
    std::string abs(path);
    if (!Path_IsAbsolute(abs)) {
        std::optional<std::string> a = Path_MakeAbsolute(abs);
        if (!a) return 0;
        abs = *a;
    }
    return omgr_load_library(exec_get_objset(), abs.c_str());
}

int Tqclib_add_tqlib_impl(std::string_view path) {
    return Tqclib_add_slib_impl(path);
}

std::string Tqclib_time2string(std::int32_t time, std::string_view format) {
    std::time_t t = time;
    std::tm tm{};
    bool gmt = format.starts_with("GMT:");
    if (gmt) format.remove_prefix(4);
    if (!(gmt ? gmtime_r(&t, &tm) : localtime_r(&t, &tm))) {
        errno = EINVAL;
        return "";
    }
    std::string fmt(format);
    if (fmt.empty()) {
        if (const char* env = std::getenv("KIV_DATETIME_FMT")) fmt = env;
    }
    char buf[4096];
    if (fmt == "i") return std::to_string(time);
    if (fmt == "x") {
        std::snprintf(buf, sizeof buf, "%.8x", static_cast<unsigned>(time));
        return buf;
    }
    // The locale's long date and its time form.
    if (fmt.empty()) fmt = "%A, %B %d, %Y %X";
    std::size_t n = std::strftime(buf, sizeof buf, fmt.c_str(), &tm);
    if (n == 0) {
        errno = EINVAL;
        return "";
    }
    return std::string(buf, n);
}

std::string Tqclib_keyword_replace(std::string_view text, DVAL* table) {
    auto is_name = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    };
    if (!string_keyed(table)) return "";
    CallMtx key_mtx;
    DVAL key{};
    if (key_mtx.id == MTXID_BAD || !dstr_new_value(key_mtx.id, &key, "")) {
        std::fputs("Tqclib_keyword_replace: mtx_open() failed.\n", stderr);
        return "";
    }
    std::string out;
    std::size_t i = 0;
    // A "%{" without a keyword drops the "}" that matches it, wherever it
    // comes: "%{ x}" gives " x".
    bool drop_close = false;
    while (i < text.size()) {
        char c = text[i++];
        if (c != '%') {
            if (c == '}' && drop_close) {
                drop_close = false;
                continue;
            }
            out.push_back(c);
            continue;
        }
        if (i < text.size() && text[i] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        bool brace = i < text.size() && text[i] == '{';
        if (brace) ++i;
        std::size_t start = i;
        while (i < text.size() && is_name(text[i]) && i - start < 127) ++i;
        std::string_view name = text.substr(start, i - start);
        if (!name.empty()) {
            dstr_set(key_mtx.id, dval_get_block<DSTR>(&key), name);
            DVAL* v = tabl_lookup(table, &key, false);
            if (v && dval_get_gnrcbt(v) == BT_STRING && is_init(v)) {
                out += dstr_getstr(v);
            }
        }
        if (brace && name.empty()) {
            drop_close = true;
        } else if (brace && i < text.size() && text[i] == '}') {
            ++i;
        }
    }
    return out;
}

std::string Tqclib_host_id() {
    std::optional<std::string> name = host_computer_name();
    if (!name) {
        std::perror("Error in host_id: uname failed\n");
        return "";
    }
    unsigned long sum = 0;
    for (std::size_t i = 0; i < name->size(); ++i) {
        char c = (*name)[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        sum += static_cast<unsigned char>(c) * (i + 1);
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lx", sum);
    return buf;
}

int Tqclib_job_create_pseudo() {
    CallMtx m;
    std::int32_t job = 0;
    if (m.id == MTXID_BAD || !interp_callf(&job, BT_INTEGER, "scheduler", "create_pseudo_job")) {
        return 0;
    }
    return job;
}

namespace {

std::int32_t set_monitor(int job, JobMonitorFn fn, std::span<const unsigned char> data,
                         bool private_data) {
    CallMtx m;
    if (m.id == MTXID_BAD) return 0;
    std::int32_t h = next_monitor++;
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &h, 4);
    if (!private_data) bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
    DVAL cell{};
    if (!bnry_new_value(m.id, &cell, bytes)) return 0;
    dval_set_generic(&cell, true);
    monitors[h] = Monitor{fn, {data.begin(), data.end()}};
    const std::int32_t jobs[] = {job};
    if (!interp_callf(
            "scheduler", "set_monitor",
            {std::span<const std::int32_t>(jobs), "C", static_cast<const DVAL*>(&cell)})) {
        monitors.erase(h);
        return 0;
    }
    return h;
}

}  // namespace

bool Tqclib_job_set_monitor(int job, JobMonitorFn fn, std::span<const unsigned char> data) {
    return set_monitor(job, fn, data, false) != 0;
}

bool Tqclib_job_set_result(int job, DVAL* result) {
    CallMtx m;
    if (m.id == MTXID_BAD) return false;
    bool was = dval_is_generic(result);
    dval_set_generic(result, true);
    bool ok = interp_callf("scheduler", "set_result", {job, static_cast<const DVAL*>(result)});
    dval_set_generic(result, was);
    return ok;
}

bool Tqclib_job_wait(int job, DVAL* result) {
    DVAL* results[] = {result};
    const int jobs[] = {job};
    return Tqclib_job_wait_all(jobs, results);
}

bool Tqclib_job_wait_all(std::span<const int> jobs, std::span<DVAL*> results) {
    CallMtx m;
    if (m.id == MTXID_BAD || jobs.size() != results.size()) return false;
    // The copy monitors point at the caller's cells: those that have not run
    // when the wait returns are dropped, so that none writes there later.
    std::vector<std::int32_t> handles;
    auto drop_unfired = [&] {
        for (std::int32_t h : handles) monitors.erase(h);
    };
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        std::int32_t h = set_copy_monitor(jobs[i], results[i]);
        if (h == 0) {
            drop_unfired();
            return false;
        }
        handles.push_back(h);
    }
    std::vector<std::int32_t> list(jobs.begin(), jobs.end());
    bool ok = interp_callf("scheduler", "wait_all", {std::span<const std::int32_t>(list)});
    drop_unfired();
    return ok;
}
