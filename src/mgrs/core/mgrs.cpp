// Transactions of the managers, the event queue with repevent and the
// managers' caches.
#include "mgrs/core/mgrs.h"

#include <array>
#include <cctype>

#include "dbi/dbs.h"
#include "emi/emi.h"
#include "mgrs/core/method.h"
#include "mgrs/core/peers.h"
#include "tqc/exec/embed.h"
#include "tqc/exec/xcon.h"
#include "tqc/value/dstr.h"

namespace {

constexpr const char* kRepevent = "repevent";

std::array<void (*)(), static_cast<int>(MgrsCache::Count)>& uncachers() {
    static std::array<void (*)(), static_cast<int>(MgrsCache::Count)> fns{};
    return fns;
}

// How deep the managers are in calls of repevent.
int reporting_depth = 0;

// Marks the scope of one call of repevent by the managers.
class Reporting {
public:
    Reporting() { ++reporting_depth; }
    ~Reporting() { --reporting_depth; }
    Reporting(const Reporting&) = delete;
    Reporting& operator=(const Reporting&) = delete;
};

// Whether repevent may hold queued events: set as one is queued, cleared as
// the queue is delivered or dropped. A transaction that raised none (every
// reading command) ends without a call into repevent.
bool events_queued = false;

// Calls a function of repevent that empties the queue, when something may
// wait in it; its failures are ignored, their messages dropped with them.
void end_queue(const char* function) {
    if (!events_queued || exec_objset_or_null() == nullptr) return;
    events_queued = false;
    EmiTag tag;
    Reporting reporting;
    interp_callf(kRepevent, function);
    emi_clear(tag);
}

// The model's no_or_event_attrs, once read.
struct EventFilter {
    bool known = false;
    std::string text;
};
EventFilter& filter() {
    static EventFilter f;
    return f;
}

bool is_attr_event(int kind) {
    return kind == EV_ATTR_CREATED || kind == EV_ATTR_DELETED || kind == EV_ATTR_SET ||
           kind == EV_ATTR_MOD_TIME;
}

// Reads the filter text from the model of the event's object, once the
// permanent cache has been loaded. A failed read leaves it unknown.
void learn_filter(CVID cv) {
    EventFilter& f = filter();
    if (f.known || !dbcv_perm_cache_loaded()) return;
    const MgrsPeers& p = mgrs_peers();
    if (p.attr_value == nullptr) return;
    MgrsScratch scratch;
    if (!scratch.ok()) return;
    CVID model = dbcv_model(cv);
    if (model <= 0) return;
    DVAL value{};
    EmiTag tag;
    bool ok = p.attr_value(model, "no_or_event_attrs", true, false, scratch.mtx(), &value);
    emi_clear(tag);
    if (!ok) return;
    int bt = dval_get_gnrcbt(&value);
    if (!is_init(&value) || bt == BT_VOID) {
        f.known = true;
        f.text.clear();
    } else if (bt == BT_STRING) {
        f.known = true;
        f.text = dstr_getstr(&value);
    }
}

}  // namespace

// ---- Transactions ------------------------------------------------------------------

int mgrs_start_tx(bool write) {
    // Inside a cancelled transaction nothing more can be done until its
    // outermost level is cancelled too: say so, the database will not.
    if (dbt_cancelled()) {
        EMI_PUSH(EMI_WARNING, MSG_TX_START_REFUSED);
        return 0;
    }
    return write ? dbt_start_write() : dbt_start();
}

bool mgrs_commit_tx(int handle) {
    if (!dbt_commit(handle)) {
        mgrs_cancel_tx(handle);
        EMI_PUSH(EMI_WARNING, MSG_TX_COMMIT_REFUSED);
        return false;
    }
    if (!dbt_intransac()) end_queue("Dequeue_events");
    return true;
}

bool mgrs_cancel_tx(int handle) {
    bool ok = dbt_cancel(handle);
    if (!dbt_intransac()) {
        end_queue("Delete_events");
        // What the rolled-back work read or made may be cached above the
        // database layer (types, method lookups, access answers).
        mgrs_uncache_managers();
    }
    return ok;
}

bool mgrs_in_tx() {
    return dbt_intransac();
}

bool mgrs_reporting() {
    return reporting_depth > 0;
}

// ---- Events ----------------------------------------------------------------------------

std::array<std::string, 4> mgrs_four_parts(std::string_view text) {
    std::array<std::string, 4> parts;
    for (int i = 0; i < 3; ++i) {
        auto slash = text.find('/');
        if (slash == std::string_view::npos) {
            parts[i].assign(text);
            return parts;
        }
        parts[i].assign(text.substr(0, slash));
        text.remove_prefix(slash + 1);
    }
    parts[3].assign(text);
    return parts;
}

bool mgrs_listed(std::string_view text, std::string_view name) {
    if (name.empty()) return false;
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    for (std::size_t pos = text.find(name); pos != std::string_view::npos;
         pos = text.find(name, pos + 1)) {
        bool start = pos == 0 || space(text[pos - 1]);
        std::size_t end = pos + name.size();
        bool stop = end == text.size() || space(text[end]);
        if (start && stop) return true;
    }
    return false;
}

void mgrs_reset_event_filter() {
    filter() = EventFilter{};
}

void mgrs_report_event(int kind, int obj_bt, std::int32_t obj, int second_bt, std::int32_t second,
                       std::optional<std::string_view> name) {
    if (is_attr_event(kind) && obj_bt == BT_CV && second_bt == BT_VOID && name) {
        learn_filter(obj);
        if (filter().known && mgrs_listed(filter().text, *name)) return;
    }
    if (exec_objset_or_null() == nullptr) return;
    MTXID mtx = mgrs_mtx();
    if (mtx == MTXID_BAD) return;
    TQCARGS* args = interp_args_create(mtx);
    if (args == nullptr) return;
    interp_args_add_int(args, kind);
    interp_args_add_generic(args, obj, obj_bt);
    // The value parameter is generic: a name or nothing travels as a
    // generic cell like the objects do.
    if (second_bt == BT_CV || second_bt == BT_BSITE) {
        interp_args_add_generic(args, second, second_bt);
    } else if (name) {
        DVAL text{};
        if (!dstr_new_value(args->mtx, &text, *name)) {
            interp_args_destroy(args);
            return;
        }
        dval_set_generic(&text, true);
        interp_args_add_dval(args, &text);
    } else {
        interp_args_add_generic(args, 0, BT_VOID);
    }
    interp_args_add_int(args, 1, BT_BOOLEAN);
    EmiTag tag;
    Reporting reporting;
    const bool queue = mgrs_in_tx();
    if (queue) events_queued = true;
    interp_call(mtx, exec_get_objset(), -1, kRepevent, queue ? "Queue_event" : "Report_event",
                args, false, nullptr);
    emi_clear(tag);
    interp_args_destroy(args);
}

void mgrs_event(int kind, CVID cv, std::optional<std::string_view> name) {
    mgrs_report_event(kind, BT_CV, cv, BT_VOID, 0, name);
}

void mgrs_event_bs(int kind, BSID bs) {
    mgrs_report_event(kind, BT_BSITE, bs, BT_VOID, 0, std::nullopt);
}

void mgrs_event2(int kind, int obj_bt, std::int32_t obj, int second_bt, std::int32_t second) {
    mgrs_report_event(kind, obj_bt, obj, second_bt, second, std::nullopt);
}

// ---- Caches ---------------------------------------------------------------------------

void mgrs_set_uncache(MgrsCache which, void (*fn)()) {
    uncachers()[static_cast<int>(which)] = fn;
}

void mgrs_uncache_one(MgrsCache which) {
    if (auto fn = uncachers()[static_cast<int>(which)]; fn != nullptr) fn();
}

void mgrs_uncache_managers() {
    for (auto fn : uncachers()) {
        if (fn != nullptr) fn();
    }
}

void mgrs_uncache() {
    dbs_uncache();
    // The type cache checks every entry it answers, so it outlives a
    // request to drop caches; only a rollback drops it.
    for (int i = 0; i < static_cast<int>(MgrsCache::Count); ++i) {
        auto fn = uncachers()[i];
        if (fn != nullptr && i != static_cast<int>(MgrsCache::Cvm)) fn();
    }
}
