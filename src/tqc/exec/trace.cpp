// Trace state, name rules, the value printer and the trace lines.
#include "tqc/exec/trace.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <set>

#include "base/env.h"
#include "base/strutil.h"
#include "emi/emi.h"
#include "platform/signals.h"
#include "tqc/exec/modmgr.h"
#include "tqc/exec/xcon.h"
#include "tqc/exec/xstk.h"
#include "tqc/image/methods.h"
#include "tqc/image/symbols.h"
#include "tqc/value/dary.h"
#include "tqc/value/dstr.h"
#include "tqc/value/tabl.h"

namespace {

// Decides which calls are traced and writes their "calling" and "return from" lines. One
// TraceState holds the trace-all flag, the traced names, the indentation depth and the output
// hooks; starting or stopping a trace changes it and then updates the call watch. For a Taqen
// call, exec_trace_call_begin finds the callee's names, asks exec_trace_wanted, prints the line
// and remembers the call, and exec_trace_call_return later finds it again to print the result.
// Signals only raise a counter, which the next exec_trace_active call turns into toggles.
constexpr std::size_t kMaxTraceName = 259;

struct TraceState {
    bool all = false;
    bool flush = false;
    std::set<std::string, std::less<>> names;
    // How many elements of an array or pairs of a table are printed before the rest is cut to
    // "...".
    int length = 3;
    int depth = 0;
    std::string startup;  // the host's request, empty for none
    TraceIo io{};
};

inline TraceState& state() {
    static TraceState s;
    return s;
}

// Set by the signal watcher thread; the main thread takes it at its next
// trace check, so trace state is only ever touched by the main thread.
std::atomic<int> pending_toggles{0};

void on_toggle_signal(int) {
    // The counter goes up before the watch goes on. The other way round, sync_call_watch could
    // switch the watch off and still read a count of zero, and the toggle would wait unnoticed.
    pending_toggles.fetch_add(1);
    exec_set_call_watch(true);  // so that the next call takes the toggle
}

// Calls are offered to the trace while anything is traced or a toggle
// waits to be taken. The second look at the toggles comes after the store:
// a toggle that arrives meanwhile then keeps the watch on, whichever store
// lands last.
void sync_call_watch() {
    exec_set_call_watch(state().all || !state().names.empty());
    if (pending_toggles.load() != 0) exec_set_call_watch(true);
}

void take_pending_toggles() {
    // Takes all waiting toggles at once and replays them one by one, so two signals switch tracing
    // on and off again rather than merging into one.
    int n = pending_toggles.exchange(0, std::memory_order_relaxed);
    while (n-- > 0) exec_trace_toggle();
}

void read_flush_flag() {
    // Only whether the variable yields a value counts, not its text. It is read again whenever a
    // trace is started, so a change takes effect then.
    state().flush = Env_Get("KIV_TRACE_FLUSH").has_value();
}

std::FILE* default_stream() {
    return stdout;
}

std::string default_timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[100];
    std::size_t n = std::strftime(buf, sizeof buf, "%m/%d/%Y %H:%M:%S ", &tm);
    std::snprintf(buf + n, sizeof buf - n, "(%d) ", sdl_time_of_day_ms());
    return buf;
}

// The calls that read passwords: never traced, not even when tracing all.
struct Untraced {
    const char* module;
    const char* function;  // nullptr: any function of the module
};
constexpr Untraced kUntraced[] = {
    {"kivutil", "quiet_readline"},
    {"ciutil", "quiet_readline"},
    {"ciutil", "quiet_read_password"},
    {"kivutil", "quiet_read_password"},
    {"Net_Twrap", nullptr},
    {"tokens", nullptr},
};

bool is_untraced(std::string_view module, std::string_view function) {
    for (const Untraced& u : kUntraced) {
        if (module == u.module && (u.function == nullptr || function == u.function)) return true;
    }
    return false;
}

// Only these four types can be named in a trace; 0 means no match, and callers rely on that.
int traced_type_code(std::string_view name) {
    for (int bt : {BT_CV, BT_BSITE, BT_ARRAY, BT_TABLE}) {
        if (name == meth_type_name(bt)) return bt;
    }
    return 0;
}

bool module_has_function(OSET* oset, int id, const char* function) {
    OSEG* fsym = omgr_get_segment(oset, id, OSID_FSYM);
    OSEG* names = omgr_get_segment(oset, id, OSID_NAMES);
    return fsym != nullptr && names != nullptr &&
           fsym_find_byname(fsym, names, function, true) != nullptr;
}

// Accepts "module:function", "type:method", or a bare type, module or function name. A pair is
// split at its first colon and tried as a module first, then as a type. Checking functions may
// load the symbol segments of the modules it looks at.
bool valid_trace_name(std::string_view name) {
    OSET* oset = exec_objset_or_null();
    auto colon = name.find(':');
    if (colon != std::string_view::npos) {
        std::string left(name.substr(0, colon));
        std::string right(name.substr(colon + 1));
        if (oset != nullptr) {
            int id = omgr_find_module(oset, left.c_str());
            if (id >= 0 && module_has_function(oset, id, right.c_str())) return true;
        }
        int bt = traced_type_code(left);
        return bt != 0 && meth_lookup(bt, right) != nullptr;
    }
    if (traced_type_code(name) != 0) return true;
    // Without an object set there are no modules to search, so only type names and type methods
    // can pass.
    if (oset == nullptr) return false;
    std::string text(name);
    if (omgr_find_module(oset, text.c_str()) >= 0) return true;
    // The range up to nextent can hold free ids and modules waiting for removal; omgr_valid_module
    // skips both before their symbols are touched.
    for (int id = 0; id < oset->nextent; ++id) {
        if (omgr_valid_module(oset, id) && module_has_function(oset, id, text.c_str())) {
            return true;
        }
    }
    return false;
}

void start_names(std::string_view list) {
    std::size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && list[i] == ' ') ++i;
        std::size_t j = i;
        while (j < list.size() && list[j] != ' ') ++j;
        if (j > i) {
            EmiTag tag;
            // A rejected name does not end the list: its message is flushed and the next word is
            // tried.
            if (!exec_start_ftrace(list.substr(i, j - i))) emi_flush(tag);
        }
        i = j;
    }
}

// An empty text counts as "all", as does the word in any mix of case.
bool is_all(std::string_view s) {
    return s.empty() || (s.size() == 3 && std::tolower(s[0]) == 'a' && std::tolower(s[1]) == 'l' &&
                         std::tolower(s[2]) == 'l');
}

void write_line(const std::string& line, bool flush) {
    std::FILE* f = exec_trace_stream();
    std::string stamped = exec_trace_timestamp();
    stamped += line;
    std::fwrite(stamped.data(), 1, stamped.size(), f);
    if (flush) std::fflush(f);
}

std::string indent() {
    return std::string(static_cast<std::size_t>(state().depth), ' ');
}

}  // namespace

// ---- state ------------------------------------------------------------------------

void exec_start_trace() {
    read_flush_flag();
    state().all = true;
    sync_call_watch();
}

// Ends named traces as well as the trace of everything.
void exec_stop_trace() {
    state().all = false;
    std::fflush(exec_trace_stream());
    state().names.clear();
    sync_call_watch();
}

bool exec_trace_is_set() {
    return state().all;
}

bool exec_start_ftrace(std::string_view name) {
    read_flush_flag();
    if (name.size() > kMaxTraceName || !valid_trace_name(name)) {
        // The name in the warning is cut to the same limit, so an overlong one is reported by its
        // first 259 characters.
        std::string shown(name.substr(0, std::min(name.size(), kMaxTraceName)));
        EMI_PUSH(EMI_WARNING, MSG_EXEC_TRACE_UNKNOWN, shown);
        return false;
    }
    state().names.emplace(name);
    sync_call_watch();
    return true;
}

bool exec_stop_ftrace(std::string_view name) {
    auto it = state().names.find(name);
    // Stopping a name that is not traced is no error; the call still flushes the stream and
    // returns true.
    if (it != state().names.end()) state().names.erase(it);
    sync_call_watch();
    std::fflush(exec_trace_stream());
    return true;
}

bool exec_ftrace_is_set(std::string_view name) {
    return state().names.find(name) != state().names.end();
}

std::vector<std::string> exec_traced_funcs() {
    return {state().names.begin(), state().names.end()};
}

void exec_set_trace_length(int n) {
    state().length = n < 0 ? 0 : n;
}
int exec_get_trace_length() {
    return state().length;
}

// Only stores the request; exec_trace_first_create acts on it, when names can be checked.
void exec_startup_trace(std::string_view target) {
    state().startup = target;
}

// The host's request and KIV_TRACE add up: names from both are traced, and either one can switch
// on the trace of everything. The print length goes back to 3 here, so a length set earlier does
// not last.
void exec_trace_first_create() {
    TraceState& s = state();
    if (!s.startup.empty()) {
        if (is_all(s.startup)) {
            exec_start_trace();
        } else {
            start_names(s.startup);
        }
    }
    s.length = 3;
    if (auto env = Env_Get("KIV_TRACE")) {
        if (is_all(*env)) {
            exec_start_trace();
        } else {
            // Only the first 255 characters are used; a name that crosses that point is tried in
            // its shortened form.
            start_names(std::string_view(*env).substr(0, 255));
        }
    }
    sig_watch(EXEC_TRACE_TOGGLE_SIGNAL, on_toggle_signal);
}

bool exec_trace_active() {
    // Not a pure query: waiting toggles are applied here first, so the answer below already
    // reflects them and the state changes on the caller's thread.
    if (pending_toggles.load(std::memory_order_relaxed) != 0) take_pending_toggles();
    const TraceState& s = state();
    return s.all || !s.names.empty();
}

// The untraced list is checked before the trace-all flag, so it wins over every request. Otherwise
// a call is wanted when its function name, its module name or the pair "module:function" is in the
// set.
bool exec_trace_wanted(std::string_view module, std::string_view function) {
    if (!exec_trace_active() || is_untraced(module, function)) return false;
    TraceState& s = state();
    if (s.all) return true;
    if (s.names.count(function) != 0 || s.names.count(module) != 0) return true;
    if (module.size() + function.size() < 256) {
        std::string pair;
        pair.reserve(module.size() + function.size() + 1);
        pair.append(module).append(":").append(function);
        return s.names.count(pair) != 0;
    }
    return false;
}

void exec_trace_toggle() {
    // Looks at the trace-all flag alone. With only single names traced, the first toggle starts
    // tracing everything, and the next one stops it and drops those names too.
    if (state().all) {
        exec_stop_trace();
    } else {
        exec_start_trace();
    }
}

// ---- output -----------------------------------------------------------------------

void exec_set_trace_io(const TraceIo& io) {
    state().io = io;
}

std::FILE* exec_trace_stream() {
    return state().io.stream != nullptr ? state().io.stream() : default_stream();
}

std::string exec_trace_timestamp() {
    return state().io.timestamp != nullptr ? state().io.timestamp() : default_timestamp();
}

namespace {

void print_value(const DVAL* cell, std::string& out);

void print_elements(const DVAL* array, std::string& out) {
    if (!is_init(array)) return;
    // Elements sit in slots 1 to asize - 1. With asize 6 and a length of 3, n is 5: slots 1, 2 and
    // 3 are printed, then ", ...".
    DARY* block = dary_block(array);
    int n = block->asize - 1;
    int shown = std::min(n, state().length);
    for (int i = 0; i < shown; ++i) {
        if (i > 0) out += ", ";
        print_value(dary_slot(block, i + 1), out);
    }
    if (n > shown) out += ", ...";
}

void print_table(const DVAL* table, std::string& out) {
    if (!is_init(table)) return;
    TABL* block = tabl_block(table);
    // Keys and values are parallel arrays: the pair numbered i has its key and its value in slot i
    // + 1 of each.
    DARY* keys = dary_block(&block->keys);
    DARY* values = dary_block(&block->values);
    int shown = std::min(block->size, state().length);
    for (int i = 0; i < shown; ++i) {
        if (i > 0) out += ", ";
        print_value(dary_slot(keys, i + 1), out);
        out += " -> ";
        print_value(dary_slot(values, i + 1), out);
    }
    if (block->size > shown) out += ", ...";
}

void print_scalar(const char* word, const char* fmt, long long v, const DVAL* cell,
                  std::string& out) {
    out += word;
    out += '(';
    if (is_init(cell)) {
        char buf[32];
        std::snprintf(buf, sizeof buf, fmt, v);
        out += buf;
    } else {
        out += '?';
    }
    out += ')';
}

void print_value(const DVAL* cell, std::string& out) {
    if (dval_is_generic(cell)) {
        // Works on a copy with the generic mark cleared, so that the nested print_value call takes
        // the plain path instead of recursing forever, and the traced cell itself stays unchanged.
        DVAL held = *cell;
        dval_set_generic(&held, false);
        out += "generic(";
        if (dval_get_gnrcbt(&held) == BT_VOID) {
            out += "void";
        } else {
            print_value(&held, out);
        }
        out += ')';
        return;
    }
    // Read before the type is known; only the integer-like and boolean cases below use it.
    std::int32_t v = dval_get_ival(cell);
    switch (dval_get_gnrcbt(cell)) {
        case BT_INTEGER:
            return print_scalar("int", "%lld", v, cell, out);
        case BT_ENUM:
            return print_scalar("enum", "%lld", v, cell, out);
        case BT_BSITE:
            return print_scalar("bsite", "%lld", v, cell, out);
        case BT_CV:
            return print_scalar("cv", "%lld", v, cell, out);
        case BT_TIME:
            return print_scalar("time", "%lld", v, cell, out);
        case BT_BOOLEAN:
            out += is_init(cell) ? (v != 0 ? "bool(TRUE)" : "bool(FALSE)") : "bool(?)";
            return;
        case BT_FLOAT:
            if (is_init(cell)) {
                char buf[64];
                std::snprintf(buf, sizeof buf, "float(%f)", dval_get_float(cell));
                out += buf;
            } else {
                out += "float(?)";
            }
            return;
        case BT_STRING: {
            const DSTR* d = is_init(cell) ? dval_get_block<DSTR>(cell) : nullptr;
            if (d == nullptr) {
                out += "string(?)";
                return;
            }
            const char* t = dstr_text(d);
            out += "string(";
            // Prints at most 256 characters, and strnlen does not look beyond them; a longer text
            // is cut without a mark.
            out.append(t, strnlen(t, 256));
            out += ')';
            return;
        }
        case BT_ARRAY:
            out += "array[";
            print_elements(cell, out);
            out += ']';
            return;
        case BT_TABLE:
            out += "table[";
            print_table(cell, out);
            out += ']';
            return;
        case BT_COMP:
            out += "composite";
            return;
        case BT_VOID:
            out += "void";
            return;
        case BT_BINARY:
            out += "binary";
            return;
        default:
            return;  // collectors, connectors, processors, products, pointers
    }
}

}  // namespace

std::string exec_trace_value(const DVAL* cell) {
    std::string out;
    print_value(cell, out);
    return out;
}

std::vector<std::string> exec_trace_args(std::span<const DVAL* const> args, unsigned secret) {
    std::vector<std::string> out;
    out.reserve(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Bit i hides argument i: a mask of 5 hides the first and the third. The test for 32 comes
        // first because a larger shift is undefined; arguments beyond the mask are printed.
        if (i < 32 && (secret & (1u << i)) != 0) {
            out.emplace_back("string(*****)");
        } else {
            out.push_back(exec_trace_value(args[i]));
        }
    }
    return out;
}

namespace {

std::string call_text(const TraceCall& call, bool with_args) {
    std::string line;
    switch (call.kind) {
        case TraceKind::C:
            line = "C:";
            break;
        case TraceKind::Remote:
            line = "remote ";
            break;
        default:
            break;
    }
    line += call.head;
    line += '(';
    if (with_args) {
        for (std::size_t i = 0; i < call.args.size(); ++i) {
            if (i > 0) line += ", ";
            line += call.args[i];
        }
    }
    line += ')';
    return line;
}

}  // namespace

// The depth rises before the line is written, and exec_trace_return lowers it after writing, so
// both lines of a call have the same indentation and the outermost call is indented by one space.
void exec_trace_call(const TraceCall& call) {
    ++state().depth;
    write_line(indent() + "calling " + call_text(call, true) + "\n", state().flush);
}

void exec_trace_return(const TraceCall& call, const DVAL* result, bool hide_result) {
    std::string line = indent() + "return from ";
    if (call.kind == TraceKind::Remote) {
        // A remote call's return line keeps only what follows the last colon of its head, without
        // parentheses, while a C call shows empty ones and a Taqen call repeats its arguments.
        auto colon = call.head.rfind(':');
        line += colon == std::string::npos ? call.head : call.head.substr(colon + 1);
    } else if (call.kind == TraceKind::C) {
        line += call_text(call, false);
    } else {
        line += call_text(call, true);
    }
    if (result != nullptr && !hide_result) {
        line += ": ";
        line += exec_trace_value(result);
    }
    line += '\n';
    write_line(line, state().flush);
    if (state().depth > 0) --state().depth;
}

// Undoes the depth step of exec_trace_call for a call that gets no return line; without it later
// lines would stay indented too far.
void exec_trace_unwind() {
    if (state().depth > 0) --state().depth;
}

bool exec_trace_ccall_hidden(std::string_view function) {
    for (std::string_view p :
         {"Net_Ccall", "Trfc_kivrc_write_password", "Trfc_kivrc_read_password"}) {
        // These are prefixes: any function whose name begins with one of them is hidden too.
        if (function.starts_with(p)) return true;
    }
    return false;
}

bool exec_trace_ccall_result_hidden(std::string_view module, std::string_view function) {
    return module == "tqcio" && function == "Tqcio_fgetpassword";
}

// ---- the loop's hooks ---------------------------------------------------------------

namespace {

// The module and function name of the activation's entry (its pc at the
// start of the call).
bool callee_names(const XCON* callee, const char** module, const char** function) {
    OSET* oset = callee->oset;
    *module = omgr_module_name(oset, callee->modid);
    *function = "(unknown)";
    OSEG* fsym = omgr_get_segment(oset, callee->modid, OSID_FSYM);
    OSEG* names = omgr_get_segment(oset, callee->modid, OSID_NAMES);
    // Missing symbols do not prevent tracing: the function keeps the name "(unknown)" and can
    // still match by its module.
    if (fsym == nullptr || names == nullptr || callee->iseg == nullptr) return true;
    // The pc stands for the entry only until the callee runs its first instruction, so the names
    // must be taken before that.
    OSEGINX entry = oseg_mkinx(OSID_INST, inst_index(callee->iseg, callee->pc));
    if (const FSYM* f = fsym_find_byinst(fsym, entry)) {
        if (const char* n = names_get(names, f->name)) *function = n;
    }
    return true;
}

TraceCall taqen_call(const XCON* callee, const char* module, const char* function) {
    TraceCall call{TraceKind::Taqen, std::string(module) + ":" + function, {}};
    XCON* x = const_cast<XCON*>(callee);
    for (int i = 0; i < callee->nargs; ++i) {
        // The arguments are the nargs cells just below the frame: with frame 20 and 3 arguments,
        // cells 17, 18 and 19, in order.
        DVAL* cell = xstk_cell(callee->xstk, callee->frame - callee->nargs + i);
        // A null absolute pointer is shown as an empty text and must not reach exec_deref; the
        // empty entry keeps the later arguments in their places.
        if (dval_get_basetype(cell) == BT_POINTER && is_absp(cell) &&
            dval_get_block<DVAL>(cell) == nullptr) {
            call.args.emplace_back();
            continue;
        }
        // Pointers are followed, so the line shows the value they lead to. The return line reads
        // the cells afresh and thus shows what the call left in them.
        DVAL* target = exec_deref(x, cell);
        call.args.push_back(target != nullptr ? exec_trace_value(target) : std::string());
    }
    return call;
}

// The names of each traced call still running, for its return line (the
// callee's pc has moved to its FRET by then).
struct PendingCall {
    const XCON* callee;
    std::string module;
    std::string function;
};
std::vector<PendingCall>& pending() {
    static std::vector<PendingCall> p;
    return p;
}

}  // namespace

bool exec_trace_call_begin(const XCON* callee) {
    // Asked first so that no symbol segment is loaded while nothing is traced.
    if (!exec_trace_active()) return false;
    const char* module = nullptr;
    const char* function = nullptr;
    callee_names(callee, &module, &function);
    if (!exec_trace_wanted(module, function)) return false;
    exec_trace_call(taqen_call(callee, module, function));
    pending().push_back({callee, module, function});
    return true;
}

void exec_trace_call_return(const XCON* callee, const DVAL* result) {
    auto& p = pending();
    // Calls that failed deeper never returned: their lines are dropped here.
    while (!p.empty() && p.back().callee != callee) p.pop_back();
    if (p.empty()) return;
    // Moved out before pop_back, which destroys the entry.
    PendingCall call = std::move(p.back());
    p.pop_back();
    exec_trace_return(taqen_call(callee, call.module.c_str(), call.function.c_str()), result);
}

bool exec_trace_report_line(const char* text) {
    std::FILE* f = exec_trace_stream();
    // On standard output nothing is written and false tells the caller so; true means the line
    // went to a separate trace stream.
    if (f == stdout) return false;
    std::string line = exec_trace_timestamp();
    line += ' ';
    line += text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
    return true;
}
