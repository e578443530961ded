// The compver methods served by the version manager: each entry reads the
// call's arguments, runs one operation and hands its answer back in the
// form the method's result type needs.
#include <ctime>

#include "dbi/attr.h"
#include "dbi/dbcv_query.h"
#include "dbi/relation.h"
#include "emi/emi.h"
#include "mgrs/core/method.h"
#include "mgrs/cvm/cvm_internal.h"
#include "tqc/value/dary.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"

namespace {

using Call = ObjMethodCall;

std::string_view txt(const Call& c, int i) {
    return mgrs_arg_text(c, i);
}
std::int32_t num(const Call& c, int i) {
    return mgrs_arg_int(c, i);
}

bool answer(Call& c, bool ok) {
    c.ival = ok ? 1 : 0;
    return true;
}
bool answer_id(Call& c, CVID id) {
    c.ival = id;
    return id != CVID_BAD;
}
// Methods that find or make their receiver.
bool answer_object(Call& c, CVID id) {
    c.new_object = id == CVID_BAD ? -1 : id;
    c.ival = id > 0 ? 1 : 0;
    return id != CVID_BAD;
}
bool answer_ids(Call& c, std::optional<IdList> ids) {
    if (!ids) return false;
    c.ids = std::move(*ids);
    return true;
}
bool answer_texts(Call& c, std::optional<std::vector<std::string>> texts) {
    if (!texts) return false;
    c.texts = std::move(*texts);
    return true;
}

// ---- names and identity ----
bool m_identify(Call& c) {
    return answer_object(c, cvm_identify(txt(c, 0), txt(c, 1), txt(c, 2), txt(c, 3)));
}
bool m_identify_fullname(Call& c) {
    return answer_object(c, cvm_identify_fullname(txt(c, 0)));
}
bool m_exists(Call& c) {
    return answer(c, cvm_exists(c.object));
}
bool m_fullname(Call& c) {
    auto name = cvm_fullname(c.object);
    return name && mgrs_set_string(c, *name);
}
bool m_objectname(Call& c) {
    return mgrs_set_string(c, cvm_objectname(c.object));
}
bool m_displayname(Call& c) {
    return mgrs_set_string(c, cvm_displayname(c.object));
}
bool m_dflt_fullname(Call& c) {
    return mgrs_set_string(c, cvm_fullname(c.object).value_or(""));
}
bool m_type_cv(Call& c) {
    return answer_id(c, cvm_type_cv(c.object));
}
bool m_super_type(Call& c) {
    return answer_id(c, cvm_super_type(c.object));
}
bool m_model(Call& c) {
    return answer_id(c, cvm_model(c.object));
}
bool m_model_types(Call& c) {
    return answer_ids(c, cvm_model_types(c.object, txt(c, 0)));
}
bool m_type_by_name(Call& c) {
    return answer_id(c, cvm_type_by_name(c.object, txt(c, 0), txt(c, 1)));
}

// ---- creation, derivation, deletion, status ----
bool m_create(Call& c) {
    return answer_object(c, cvm_create(txt(c, 0), txt(c, 1), txt(c, 2), txt(c, 3), num(c, 4)));
}
bool m_dflt_create(Call& c) {
    return answer_object(c, cvm_dflt_create(txt(c, 0), txt(c, 1), txt(c, 2), txt(c, 3), num(c, 4)));
}
bool m_derive(Call& c) {
    return answer_object(c, cvm_derive(num(c, 0), num(c, 1), txt(c, 2), txt(c, 3), txt(c, 4),
                                       txt(c, 5), num(c, 6) != 0));
}
bool m_dflt_derive(Call& c) {
    return answer_object(c, cvm_dflt_derive(num(c, 0), num(c, 1), txt(c, 2), txt(c, 3), txt(c, 4),
                                            txt(c, 5), num(c, 6) != 0));
}
bool m_delete(Call& c) {
    return answer(c, cvm_delete(c.object));
}
bool m_dflt_delete(Call& c) {
    return answer(c, cvm_dflt_delete(c.object));
}
bool m_copy_parts(Call& c) {
    return answer(c, cvm_copy_parts(c.object, num(c, 0), num(c, 2)));
}
bool m_dflt_set_status(Call& c) {
    return answer(c, cvm_dflt_set_status(c.object, txt(c, 0)));
}
bool m_legal_states(Call& c) {
    const MgrsPeers& p = mgrs_peers();
    if (p.legal_states == nullptr) return mgrs_peer_missing("legal_states");
    return answer_texts(c, p.legal_states(c.object));
}

// ---- relations ----
bool m_relate(Call& c) {
    return answer(c, cvm_relate(c.object, txt(c, 0), num(c, 1)));
}
bool m_unrelate(Call& c) {
    return answer(c, cvm_unrelate(c.object, txt(c, 0), num(c, 1)));
}
bool m_dflt_relate(Call& c) {
    return answer(c, cvm_dflt_relate(c.object, txt(c, 0), num(c, 1)));
}
bool m_dflt_unrelate(Call& c) {
    return answer(c, cvm_dflt_unrelate(c.object, txt(c, 0), num(c, 1)));
}
bool m_relate_nomodtime(Call& c) {
    return answer(c, cvm_relate_nomodtime(c.object, txt(c, 0), num(c, 1)));
}
bool m_unrelate_nomodtime(Call& c) {
    return answer(c, cvm_unrelate_nomodtime(c.object, txt(c, 0), num(c, 1)));
}
bool m_relation_create_time(Call& c) {
    c.ival = dbre_relation_create_time(c.object, txt(c, 0), num(c, 1)).value_or(0);
    return true;
}
bool m_set_relation_create_time(Call& c) {
    return answer(c, cvm_set_relation_create_time(c.object, txt(c, 0), num(c, 1), num(c, 2)));
}
bool m_related_cvs(Call& c) {
    return answer_ids(c, dbre_related_cvs(c.object, txt(c, 0), num(c, 1) != 0));
}
bool m_relationships(Call& c) {
    return answer_texts(c, dbre_relationships(c.object));
}
bool m_add_predecessor(Call& c) {
    return answer(c, cvm_add_predecessor(c.object, num(c, 0)));
}
bool m_delete_predecessor(Call& c) {
    return answer(c, cvm_delete_predecessor(c.object, num(c, 0)));
}
bool m_predecessors(Call& c) {
    return answer_ids(c, dbre_predecessors(c.object));
}
bool m_successors(Call& c) {
    return answer_ids(c, dbre_successors(c.object));
}
// The closures start with the version itself, which is not its own
// predecessor or successor.
bool closure(Call& c, std::optional<IdList> ids) {
    if (ids && !ids->empty() && ids->front() == c.object) ids->erase(ids->begin());
    return answer_ids(c, std::move(ids));
}
bool m_all_predecessors(Call& c) {
    return closure(c, dbre_all_predecessors(c.object));
}
bool m_all_successors(Call& c) {
    return closure(c, dbre_all_successors(c.object));
}
bool m_is_predecessor_of(Call& c) {
    return answer(c, dbre_is_predecessor_of(c.object, num(c, 0)));
}

// ---- structure ----
bool m_asm_root(Call& c) {
    return answer_id(c, cvm_asm_root(c.object));
}
bool m_children(Call& c) {
    return answer_ids(c, cvm_children(c.object, num(c, 0)));
}
bool m_parents(Call& c) {
    return answer_ids(c, dbcv_parents(c.object, num(c, 0)));
}
bool m_asm_parents(Call& c) {
    return answer_ids(c, dbcv_asm_parents(c.object));
}
bool m_asm_members(Call& c) {
    return answer_ids(c, cvm_asm_members(c.object));
}
bool m_asm_children(Call& c) {
    return answer_ids(c, dbcv_asm_children(c.object));
}
bool m_binding_sites(Call& c) {
    return answer_ids(c, cvm_binding_sites(c.object));
}
bool m_ordered_bsites(Call& c) {
    return answer_ids(c, cvm_ordered_bsites(c.object));
}
bool m_tagged_bsites(Call& c) {
    return answer_ids(c, dbcv_tagged_bsites(c.object, txt(c, 0)));
}
bool m_bound_bsites(Call& c) {
    return answer_ids(c, dbcv_bound_bsites(c.object, num(c, 0)));
}
bool m_traverse(Call& c) {
    int slot = dbcv_query_open(txt(c, 0), txt(c, 1), txt(c, 2), txt(c, 3));
    if (slot < 0) return false;
    CVID first = dbcv_query_next(slot);
    c.new_object = first < 0 ? 0 : first;
    c.ival = slot;
    return true;
}
bool m_next(Call& c) {
    CVID id = dbcv_query_next(num(c, 0));
    c.new_object = id < 0 ? 0 : id;
    c.ival = id > 0 ? 1 : 0;
    return true;
}
bool m_ui_info(Call& c) {
    *c.result = dval_scalar(BT_VOID, 0);
    dval_set_flags(c.result, F_INIT);
    auto text = dbcv_ui_info(c.object);
    if (!text || text->empty()) return true;
    return dutl_asc2dval(c.mtx, *text, c.result) != nullptr;
}
bool m_set_ui_info(Call& c) {
    return answer(c, !c.args.empty() && cvm_set_ui_info(c.object, c.args[0]));
}
bool set_times(Call& c, bool (*store)(CVID, std::int32_t)) {
    MgrsTx tx;
    return answer(c, tx.ok() && store(c.object, num(c, 0)) && tx.commit());
}
bool m_set_wa_times(Call& c) {
    return set_times(c, &dbcv_set_wa_time);
}
bool m_set_sync_times(Call& c) {
    return set_times(c, &dbcv_set_sync_time);
}

// ---- attribute values in one call ----
// One generic value per name: "!name" reads the version's own attribute,
// any other name inherits when asked to. A read that fails leaves its
// element void (its messages stay) and the others are still read.
bool m_attribute_values(Call& c) {
    const MgrsPeers& p = mgrs_peers();
    if (p.attr_value == nullptr) return mgrs_peer_missing("attr_value");
    const bool inherit = num(c, 0) != 0;
    std::vector<std::string> names;
    if (c.args.size() > 1 && is_init(c.args[1])) names = dutl_dval2strv(c.args[1]);
    std::vector<std::string> plain;
    for (const std::string& n : names) plain.push_back(n.starts_with('!') ? n.substr(1) : n);
    if (!dbat_cache_attrvals(c.object, plain)) return false;
    std::vector<std::int32_t> voids(names.size(), 0);
    if (!dutl_cary2dval(c.mtx, voids, BT_GENERIC, c.result)) return false;
    const MTXID emtx = dary_get_emtx(c.result);
    for (std::size_t i = 0; i < names.size(); ++i) {
        DVAL* slot = dary_get_elem(c.result, static_cast<int>(i), false);
        if (slot == nullptr) return false;
        dval_set(slot, BT_VOID, F_INIT, emtx, 0);
        dval_set_generic(slot, true);
        const bool own = names[i].starts_with('!');
        DVAL value{};
        if (p.attr_value(c.object, plain[i], inherit && !own, false, emtx, &value)) *slot = value;
    }
    return true;
}

constexpr ObjMethodEntry kCvMethods[] = {
    {35, m_identify},
    {37, m_asm_root},
    {38, m_type_cv},
    {44, m_children},
    {45, m_parents},
    {46, m_asm_parents},
    {49, m_binding_sites},
    {51, m_create},
    {52, m_delete},
    {54, m_model_types},
    {63, m_next},
    {64, m_model},
    {65, m_derive},
    {66, m_add_predecessor},
    {67, m_delete_predecessor},
    {69, m_predecessors},
    {70, m_successors},
    {76, m_ui_info},
    {77, m_set_ui_info},
    {79, m_ordered_bsites},
    {88, m_dflt_create},
    {89, m_dflt_delete},
    {90, m_dflt_derive},
    {92, m_dflt_set_status},
    {112, m_asm_members},
    {133, m_traverse},
    {139, m_legal_states},
    {141, m_type_by_name},
    {149, m_fullname},
    {152, m_asm_children},
    {153, m_tagged_bsites},
    {155, m_copy_parts},
    {162, m_relate},
    {163, m_unrelate},
    {164, m_related_cvs},
    {165, m_relationships},
    {166, m_super_type},
    {167, m_attribute_values},
    {172, m_exists},
    {173, m_objectname},
    {174, m_dflt_fullname},
    {175, m_identify_fullname},
    {176, m_displayname},
    {177, m_dflt_fullname},
    {187, m_bound_bsites},
    {188, m_all_predecessors},
    {189, m_all_successors},
    {190, m_is_predecessor_of},
    {193, m_set_wa_times},
    {194, m_set_sync_times},
    {195, m_dflt_relate},
    {196, m_dflt_unrelate},
    {197, m_relate_nomodtime},
    {198, m_unrelate_nomodtime},
    {199, m_relation_create_time},
    {200, m_set_relation_create_time},
};

}  // namespace

void cvm_install() {
    cvm_names_install();
    mgrs_add_cv_methods(kCvMethods);
}
