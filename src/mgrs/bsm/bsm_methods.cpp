// The bindsite methods of the virtual machine, and the manager's part of
// the peer table.
#include "emi/emi.h"
#include "mgrs/bsm/bsm_internal.h"
#include "mgrs/core/method.h"
#include "mgrs/core/mgrs.h"
#include "mgrs/core/peers.h"

namespace {

// Method indexes of the bindsite type.
enum BsMethod : int {
    BS_LAST = 32,
    BS_TYPE_CV = 38,
    BS_TAG = 39,
    BS_DESCRIPTOR = 40,
    BS_IS_BOUND = 41,
    BS_BINDING = 42,
    BS_CREATE = 51,
    BS_DELETE = 52,
    BS_SET_TAG = 58,
    BS_SET_DESCRIPTOR = 59,
    BS_BIND = 60,
    BS_SET_NEXT = 62,
    BS_NEXT = 63,
    BS_CANDIDATES = 74,
    BS_LABELS = 75,
    BS_UI_INFO = 76,
    BS_SET_UI_INFO = 77,
    BS_DFLT_CANDIDATES = 91,
    BS_DFLT_BIND = 94,
    BS_OWNER = 122,
    BS_PREVIOUS = 134,
    BS_REBIND = 168,
    BS_DFLT_REBIND = 169,
    BS_GET_BIND_TIME = 181,
    BS_SET_BIND_TIME = 182,
    BS_GET_SYNC_TIME = 183,
    BS_SET_SYNC_TIME = 184,
    BS_SET_WA_TIME = 191,
    BS_GET_WA_TIME = 192,
    BS_REBIND_ASYNC = 204,
};

BSID self(const ObjMethodCall& c) {
    return c.object;
}
CVID arg_id(const ObjMethodCall& c, int i) {
    return mgrs_arg_int(c, i);
}
// Two results are at work: the returned true says that the call itself went through, and ival
// holds the answer. A refused operation thus answers 0 and does not fail the call.
bool boolean(ObjMethodCall& c, bool v) {
    c.ival = v ? 1 : 0;
    return true;
}
// An id query: -1 fails the call.
bool id(ObjMethodCall& c, std::int32_t v) {
    c.ival = v;
    return v != -1;
}
// A text that cannot be read fails the call; an empty one is a valid answer.
bool text(ObjMethodCall& c, const std::optional<std::string>& t) {
    return t && mgrs_set_string(c, *t);
}

bool m_create(ObjMethodCall& c) {
    BSID site = bsm_create(mgrs_arg_text(c, 0), arg_id(c, 1), arg_id(c, 2), mgrs_arg_text(c, 3),
                           arg_id(c, 4));
    // An error (-1) fails the call; a refusal answers FALSE.
    if (site == BSID_BAD) return false;
    // The new site travels in new_object and the answer in ival: site 57 gives 57 and TRUE, a
    // refusal gives 0 and FALSE.
    c.new_object = site;
    return boolean(c, site > 0);
}
bool m_delete(ObjMethodCall& c) {
    return boolean(c, bsm_delete(self(c)));
}
bool m_type_cv(ObjMethodCall& c) {
    return id(c, dbbs_type(self(c)));
}
bool m_owner(ObjMethodCall& c) {
    return id(c, dbbs_owner(self(c)));
}
bool m_tag(ObjMethodCall& c) {
    return text(c, dbbs_tag(self(c)));
}
bool m_descriptor(ObjMethodCall& c) {
    return text(c, dbbs_descriptor(self(c)));
}
bool m_set_tag(ObjMethodCall& c) {
    return boolean(c, bsm_set_tag(self(c), mgrs_arg_text(c, 0)));
}
bool m_set_descriptor(ObjMethodCall& c) {
    return boolean(c, bsm_set_descriptor(self(c), mgrs_arg_text(c, 0)));
}
bool m_set_next(ObjMethodCall& c) {
    return boolean(c, bsm_set_next(self(c), arg_id(c, 0)));
}
// No boolean goes into ival here: c.result is handed on to take the value, and a false return
// fails the call.
bool m_ui_info(ObjMethodCall& c) {
    return bsm_ui_info(self(c), c.mtx, c.result);
}
bool m_set_ui_info(ObjMethodCall& c) {
    return boolean(c, bsm_set_ui_info(self(c), c.args.empty() ? nullptr : c.args[0]));
}
bool m_candidates(ObjMethodCall& c) {
    auto ids = bsm_candidates(self(c));
    // nullopt fails the call, while an empty list is a normal answer.
    if (!ids) return false;
    c.ids = std::move(*ids);
    return true;
}
bool m_dflt_candidates(ObjMethodCall& c) {
    auto ids = bsm_dflt_candidates(self(c));
    if (!ids) return false;
    c.ids = std::move(*ids);
    return true;
}
bool m_labels(ObjMethodCall& c) {
    auto labels = bsm_labels(self(c));
    if (!labels) return false;
    c.texts = std::move(*labels);
    return true;
}
// Unlike m_type_cv and m_owner, this passes on whatever dbbs_next gives, -1 included, and the call
// succeeds.
bool m_next(ObjMethodCall& c) {
    c.ival = dbbs_next(self(c));
    return true;
}
bool m_previous(ObjMethodCall& c) {
    BSID prev = dbbs_prev(self(c));
    // An error must be caught before boolean, which would turn -1 into a plain FALSE.
    if (prev == BSID_BAD) return false;
    c.new_object = prev;
    return boolean(c, prev > 0);
}
bool m_last(ObjMethodCall& c) {
    // Asks about the id in argument 0; the object the method is called on is not used.
    BSID last = dbbs_last(arg_id(c, 0));
    if (last == BSID_BAD) return false;
    c.new_object = last;
    return boolean(c, last > 0);
}
bool m_is_bound(ObjMethodCall& c) {
    return boolean(c, dbbs_is_bound(self(c), arg_id(c, 0)));
}
bool m_binding(ObjMethodCall& c) {
    // An unbound site answers with the null id; only -1 fails the call.
    return id(c, dbbs_bound_child(self(c), arg_id(c, 0)));
}
bool m_bind(ObjMethodCall& c) {
    return boolean(c, bsm_bind(self(c), arg_id(c, 0), arg_id(c, 1)));
}
// Enters the built-in binding without the lookup of the type's bind method in bsm_bind_hooked. A
// bind method can therefore store its binding through this, where going through m_bind would lead
// back to that same method.
bool m_dflt_bind(ObjMethodCall& c) {
    return boolean(c, bsm_dflt_bind(self(c), arg_id(c, 0), arg_id(c, 1)));
}
bool m_rebind(ObjMethodCall& c) {
    return boolean(c, bsm_rebind(self(c), arg_id(c, 0), arg_id(c, 1)));
}
bool m_rebind_async(ObjMethodCall& c) {
    // The job's number is the answer, and the 0 of a refused rebind is passed on as a value, so
    // the caller has to test for it.
    c.ival = bsm_rebind_async(self(c), arg_id(c, 0), arg_id(c, 1));
    return true;
}
bool m_dflt_rebind(ObjMethodCall& c) {
    return boolean(c, bsm_dflt_rebind(self(c), arg_id(c, 0), arg_id(c, 1)));
}

// Times: a read that fails gives -1 as the time; writes run in a
// transaction of their own, since every write needs one.
bool time_of(ObjMethodCall& c, std::int32_t (*get)(BSID, CVID)) {
    c.ival = get(self(c), arg_id(c, 0));
    return true;
}
bool set_time(ObjMethodCall& c, bool (*set)(BSID, CVID, std::int32_t)) {
    // A time belongs to the site's binding in the project: without one
    // there is nothing to write.
    if (!dbbs_is_bound(self(c), arg_id(c, 0))) {
        EMI_PUSH(EMI_WARNING, MSG_BSM_NOT_BOUND);
        return boolean(c, false);
    }
    MgrsTx tx;
    // The chain stops at the first failure: a write that fails is never committed, and the caller
    // gets FALSE. The project is argument 0 and the time argument 1.
    bool ok = tx.ok() && set(self(c), arg_id(c, 0), mgrs_arg_int(c, 1)) && tx.commit();
    return boolean(c, ok);
}
bool m_get_bind_time(ObjMethodCall& c) {
    return time_of(c, dbbs_get_bind_time);
}
bool m_get_sync_time(ObjMethodCall& c) {
    return time_of(c, dbbs_get_sync_time);
}
bool m_get_wa_time(ObjMethodCall& c) {
    return time_of(c, dbbs_get_wa_time);
}
bool m_set_bind_time(ObjMethodCall& c) {
    return set_time(c, dbbs_set_bind_time);
}
bool m_set_sync_time(ObjMethodCall& c) {
    return set_time(c, dbbs_set_sync_time);
}
bool m_set_wa_time(ObjMethodCall& c) {
    return set_time(c, dbbs_set_wa_time);
}

// Pairs each index with its function; a new method needs an enumerator, a function and a line
// here. The table has static storage, so it stays valid after bsm_install returns.
constexpr ObjMethodEntry kMethods[] = {
    {BS_LAST, m_last},
    {BS_TYPE_CV, m_type_cv},
    {BS_TAG, m_tag},
    {BS_DESCRIPTOR, m_descriptor},
    {BS_IS_BOUND, m_is_bound},
    {BS_BINDING, m_binding},
    {BS_CREATE, m_create},
    {BS_DELETE, m_delete},
    {BS_SET_TAG, m_set_tag},
    {BS_SET_DESCRIPTOR, m_set_descriptor},
    {BS_BIND, m_bind},
    {BS_SET_NEXT, m_set_next},
    {BS_NEXT, m_next},
    {BS_CANDIDATES, m_candidates},
    {BS_LABELS, m_labels},
    {BS_UI_INFO, m_ui_info},
    {BS_SET_UI_INFO, m_set_ui_info},
    {BS_DFLT_CANDIDATES, m_dflt_candidates},
    {BS_DFLT_BIND, m_dflt_bind},
    {BS_OWNER, m_owner},
    {BS_PREVIOUS, m_previous},
    {BS_REBIND, m_rebind},
    {BS_DFLT_REBIND, m_dflt_rebind},
    {BS_GET_BIND_TIME, m_get_bind_time},
    {BS_SET_BIND_TIME, m_set_bind_time},
    {BS_GET_SYNC_TIME, m_get_sync_time},
    {BS_SET_SYNC_TIME, m_set_sync_time},
    {BS_SET_WA_TIME, m_set_wa_time},
    {BS_GET_WA_TIME, m_get_wa_time},
    {BS_REBIND_ASYNC, m_rebind_async},
};

// The peer table's entry takes owner before tag, bsm_create_copy takes the tag first; this puts
// the arguments in order. bsm_create needs no such step and goes in directly.
BSID peer_create_copy(CVID owner, std::string_view tag, CVID type, std::string_view descriptor,
                      BSID next) {
    return bsm_create_copy(tag, owner, type, descriptor, next);
}

}  // namespace

void bsm_install() {
    MgrsPeers& p = mgrs_peers();
    p.bs_create = bsm_create;
    p.bs_create_copy = peer_create_copy;
    p.bs_delete = bsm_delete;
    p.project_member_info = bsm_project_member_info;
    p.project_cachefile_info = bsm_project_cachefile_info;
    // bsm_uncache sets the cached type to -1, so the next bsm_cache_methods looks up the four
    // methods again. Without that, a changed bind or rebind method would go unnoticed while sites
    // of one type are handled.
    mgrs_set_uncache(MgrsCache::Bsm, bsm_uncache);
    // The peer table may be filled again (tests do); the methods go in once.
    static bool methods_added = false;
    if (!methods_added) mgrs_add_bs_methods(kMethods);
    methods_added = true;
}
