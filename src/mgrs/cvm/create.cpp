// Version creation and derivation, with their defaults.
#include <cstdlib>
#include <ctime>

#include "dbi/bsite.h"
#include "emi/emi.h"
#include "mgrs/core/method.h"
#include "mgrs/cvm/cvm_internal.h"
#include "tqc/value/dstr.h"

namespace {

constexpr std::size_t kWordsMax = 32;
constexpr std::size_t kWordsTextMax = 1024;

bool long_names_allowed() {
    return std::getenv("KIV_LONGCVS") != nullptr;
}

bool valid_parts(std::string_view subsystem, std::string_view cvtype, std::string_view name,
                 std::string_view version) {
    return dbcv_valid_partname("subsystem", subsystem) && dbcv_valid_partname("cvtype", cvtype) &&
           dbcv_valid_partname("name", name) && dbcv_valid_partname("version", version);
}

RuleArgs create_rule_args(std::string_view subsystem, std::string_view cvtype,
                          std::string_view name, std::string_view version) {
    RuleArgs r;
    r.add("subsystem", subsystem);
    r.add("cvtype", cvtype);
    r.add("name", name);
    r.add("version", version);
    return r;
}

// CVID_NULL when the name is free; else CVID_BAD for a failed lookup, or
// the existing version with 7205 pushed.
CVID name_taken(std::string_view subsystem, std::string_view cvtype, std::string_view name,
                std::string_view version) {
    CVID old = cvm_identify(subsystem, cvtype, name, version);
    if (old > 0) EMI_PUSH(EMI_WARNING, MSG_CVM_EXISTS, subsystem, cvtype, name, version);
    return old;
}

// What a refusal answers (nothing made) and what an error answers.
CVID refused_or_error(CVID found) {
    return found == CVID_BAD ? CVID_BAD : CVID_NULL;
}

// The type of that name in the model, 7208 when there is none.
CVID find_type(CVID model, std::string_view cvtype) {
    CVID t = cvm_type_by_name(model, CVM_CVTYPES, cvtype);
    if (t == CVID_NULL) EMI_PUSH(EMI_WARNING, MSG_CVM_NO_TYPE);
    return t;
}

// Sets the type's dflt_status as the new version's first status.
bool apply_default_status(CVID cv, CVID type) {
    const MgrsPeers& p = mgrs_peers();
    if (p.attr_value == nullptr || p.attr_set_value == nullptr) {
        return mgrs_peer_missing("attr_value");
    }
    MgrsScratch scratch;
    if (!scratch.ok()) return false;
    DVAL v{};
    if (!p.attr_value(type, "dflt_status", true, true, scratch.mtx(), &v)) return false;
    if (!is_init(&v) || dval_get_gnrcbt(&v) == BT_VOID) return true;
    if (dval_get_gnrcbt(&v) != BT_STRING) {
        EMI_PUSH(EMI_WARNING, MSG_CVM_BAD_DEFAULT_STATUS);
        return false;
    }
    return p.attr_set_value(cv, "status", &v, scratch.mtx());
}

// After a failed post step: the new version goes again, through delete.
CVID undo_create(CVID cv) {
    cvm_delete(cv);
    return CVID_NULL;
}

bool copy_bsites(CVID created, CVID source) {
    const MgrsPeers& p = mgrs_peers();
    if (p.bs_create_copy == nullptr) return mgrs_peer_missing("bs_create_copy");
    auto sites = cvm_ordered_bsites(source);
    if (!sites) return false;
    BSID next = 0;
    for (auto it = sites->rbegin(); it != sites->rend(); ++it) {
        auto tag = dbbs_tag(*it);
        auto info = dbbs_descriptor(*it);
        CVID type = dbbs_type(*it);
        if (!tag || !info || type < 0) return false;
        BSID made = p.bs_create_copy(created, *tag, type, *info, next);
        if (made <= 0) return false;
        next = made;
    }
    return cvm_touch(created);
}

bool copy_attrs(CVID created, CVID source, CVID type) {
    const MgrsPeers& p = mgrs_peers();
    if (p.dflt_copy_attrs == nullptr) return mgrs_peer_missing("dflt_copy_attrs");
    auto names = cvm_own_attrs(source);
    if (!names) return false;
    cvm_prune_names(*names, cvm_attr_words(type, "no_copy_on_derive"));
    cvm_prune_names(*names, cvm_attr_words(type, "clear_on_derive"));
    cvm_prune_names(*names, {"source"});
    return names->empty() || p.dflt_copy_attrs(source, *names, created);
}

bool copy_asm_bindings(CVID created, CVID source) {
    auto from_sites = cvm_ordered_bsites(source);
    auto to_sites = cvm_ordered_bsites(created);
    if (!from_sites || !to_sites) return false;
    if (from_sites->empty() || to_sites->empty()) return true;
    auto records = dbbs_bindings(source, false);
    if (!records) return false;
    for (BindingRecord& r : *records) {
        if (r.bsite == from_sites->front()) {
            r.bsite = to_sites->front();
            r.parent = created;
            break;
        }
    }
    return dbbs_put_bindings(created, *records);
}

}  // namespace

// ---- Word lists -------------------------------------------------------------------------

std::vector<std::string> cvm_attr_words(CVID type, std::string_view attr) {
    const MgrsPeers& p = mgrs_peers();
    std::vector<std::string> words;
    if (p.attr_value == nullptr) return words;
    MgrsScratch scratch;
    if (!scratch.ok()) return words;
    DVAL v{};
    if (!p.attr_value(type, attr, true, true, scratch.mtx(), &v)) return words;
    if (!is_init(&v) || dval_get_gnrcbt(&v) == BT_VOID) return words;
    if (dval_get_gnrcbt(&v) != BT_STRING) {
        EMI_PUSH(EMI_WARNING, MSG_CVM_BAD_WORDS, cvm_fullname(type).value_or(""), attr);
        return words;
    }
    std::string_view text = dstr_getstr(&v);
    if (text.size() > kWordsTextMax) text = text.substr(0, kWordsTextMax);
    while (!text.empty() && words.size() < kWordsMax) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) words.emplace_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return words;
}

void cvm_prune_names(std::vector<std::string>& names, const std::vector<std::string>& prune) {
    std::erase_if(names, [&](const std::string& n) {
        for (const std::string& p : prune) {
            if (n == p) return true;
        }
        return false;
    });
}

std::optional<std::vector<std::string>> cvm_own_attrs(CVID cv) {
    const MgrsPeers& p = mgrs_peers();
    if (p.attributes == nullptr || p.is_builtin == nullptr) {
        mgrs_peer_missing("attributes");
        return std::nullopt;
    }
    auto names = p.attributes(cv, false);
    if (!names) return std::nullopt;
    std::erase_if(*names, [&](const std::string& n) { return p.is_builtin(n); });
    return names;
}

// ---- Creation ----------------------------------------------------------------------------

CVID cvm_create(std::string_view subsystem, std::string_view cvtype, std::string_view name,
                std::string_view version, CVID model) {
    // Refusals answer 0 (nothing made, FALSE in Taqen); errors -1.
    if (!long_names_allowed() && !valid_parts(subsystem, cvtype, name, version)) return CVID_NULL;
    if (model <= 0) return CVID_NULL;
    RuleArgs rule = create_rule_args(subsystem, cvtype, name, version);
    const MgrsArg args[] = {MgrsArg::str(subsystem), MgrsArg::str(cvtype), MgrsArg::str(name),
                            MgrsArg::str(version), MgrsArg::cv(model)};
    CVID made = CVID_NULL;
    // The type is found before the pre-trigger and again inside the
    // transaction, where another engine's change can no longer come between.
    auto type_of = [&](CVID& lookup) {
        lookup = find_type(model, cvtype);
        if (lookup <= 0) made = lookup;
        return lookup > 0;
    };
    MgrsMethodSpec spec;
    spec.name = "create";
    spec.args = args;
    spec.rule = "cv_create";
    spec.rule_args = &rule;
    spec.state = [&](CVID& lookup) {
        if (CVID old = name_taken(subsystem, cvtype, name, version); old != CVID_NULL) {
            made = refused_or_error(old);
            return MgrsState::Refuse;
        }
        return type_of(lookup) ? MgrsState::Go : MgrsState::Refuse;
    };
    spec.pre_trigger = "pre_create";
    spec.recheck = type_of;
    spec.dflt = [&] {
        made = cvm_dflt_create(subsystem, cvtype, name, version, model);
        return made > 0;
    };
    spec.made = &made;
    spec.audit = "cv_create";
    spec.audit_with_rule_args = true;
    if (!mgrs_run_method(spec)) return made;
    CVID made_type = cvm_type_cv(made);
    if (made_type <= 0) {
        if (made_type == CVID_NULL) EMI_PUSH(EMI_WARNING, MSG_CVM_NO_TYPE);
        return undo_create(made);
    }
    const MgrsArg post[] = {MgrsArg::cv(made)};
    auto posted = mgrs_post_trigger(made_type, "post_create", post);
    if (posted && !*posted) return undo_create(made);
    return made;
}

CVID cvm_dflt_create(std::string_view subsystem, std::string_view cvtype, std::string_view name,
                     std::string_view version, CVID model) {
    auto now = static_cast<std::int32_t>(std::time(nullptr));
    if (!valid_parts(subsystem, cvtype, name, version) || model <= 0) return CVID_NULL;
    MgrsTx tx;
    if (!tx.ok()) return CVID_NULL;
    CVID type = find_type(model, cvtype);
    if (type <= 0) return type;
    DbcvNew row;
    row.subsystem = subsystem;
    row.cvtype = cvtype;
    row.name = name;
    row.version = version;
    row.owner = cvm_user_name();
    row.status = ACS_STATUS_NONE_TEXT;
    row.create_time = now;
    row.is_asm = cvm_is_asm(type) ? 1 : 0;
    row.is_model = cvm_is_model(type) ? 1 : 0;
    row.has_cvtype = type;
    row.has_model = model;
    CVID made = dbcv_create(row);
    if (made <= 0) return CVID_BAD;
    if (!apply_default_status(made, type)) return CVID_NULL;
    mgrs_event(EV_CV_CREATED, made);
    if (!tx.commit()) return CVID_NULL;
    return made;
}

// ---- Derivation ---------------------------------------------------------------------------

CVID cvm_derive(CVID source, CVID model, std::string_view subsystem, std::string_view cvtype,
                std::string_view name, std::string_view version, bool link) {
    if (source <= 0) return CVID_NULL;
    if (!long_names_allowed() && !valid_parts(subsystem, cvtype, name, version)) return CVID_NULL;
    // The name is identified before the access check.
    if (CVID old = name_taken(subsystem, cvtype, name, version); old != CVID_NULL) {
        return refused_or_error(old);
    }
    RuleArgs rule = create_rule_args(subsystem, cvtype, name, version);
    const MgrsArg args[] = {MgrsArg::cv(source),   MgrsArg::cv(model), MgrsArg::str(subsystem),
                            MgrsArg::str(cvtype),  MgrsArg::str(name), MgrsArg::str(version),
                            MgrsArg::boolean(link)};
    CVID made = CVID_NULL;
    MgrsMethodSpec spec;
    spec.name = "derive";
    spec.lookup = source;
    spec.args = args;
    spec.access = ACS_DERIVE;
    spec.access_on = source;
    spec.rule = "cv_create";
    spec.rule_args = &rule;
    spec.pre_trigger = "pre_derive";
    spec.dflt = [&] {
        made = cvm_dflt_derive(source, model, subsystem, cvtype, name, version, link);
        return made > 0;
    };
    spec.made = &made;
    spec.audit = "cv_create";
    spec.audit_with_rule_args = true;
    if (!mgrs_run_method(spec)) return made;
    if (!cvm_derive_defaults(made, source)) return undo_create(made);
    const MgrsArg post[] = {MgrsArg::cv(made)};
    auto posted = mgrs_post_trigger(source, "post_derive", post);
    if (posted && !*posted) return undo_create(made);
    return made;
}

CVID cvm_dflt_derive(CVID source, CVID model, std::string_view subsystem, std::string_view cvtype,
                     std::string_view name, std::string_view version, bool link) {
    auto now = static_cast<std::int32_t>(std::time(nullptr));
    if (!valid_parts(subsystem, cvtype, name, version) || source <= 0) return CVID_NULL;
    MgrsTx tx;
    if (!tx.ok()) return CVID_NULL;
    CVID type = find_type(model, cvtype);
    if (type <= 0) return type;
    const cvinfo* src = dbcv_cache_find(source, true);
    if (src == nullptr) return CVID_BAD;
    DbcvNew row;
    row.subsystem = subsystem;
    row.cvtype = cvtype;
    row.name = name;
    row.version = version;
    row.owner = cvm_user_name();
    row.status = ACS_STATUS_NONE_TEXT;
    row.create_time = now;
    row.is_asm = src->is_asm;
    row.is_model = src->is_model;
    row.is_product = src->is_product;
    row.has_cvtype = type;
    row.has_model = model;
    row.release = dbcv_release(source);
    bool source_is_asm = src->is_asm != 0;  // the record may move once rows are added
    CVID made = dbcv_create(row);
    if (made <= 0) return CVID_BAD;
    if (!copy_bsites(made, source) || !copy_attrs(made, source, type)) return CVID_NULL;
    if (link && !cvm_derive_successor(made, source)) return CVID_NULL;
    if (source_is_asm && !copy_asm_bindings(made, source)) return CVID_NULL;
    mgrs_event2(EV_CV_DERIVED, BT_CV, source, BT_CV, made);
    if (!tx.commit()) return CVID_NULL;
    return made;
}

bool cvm_derive_defaults(CVID created, CVID source) {
    const MgrsPeers& p = mgrs_peers();
    if (p.attr_type_cv == nullptr || p.attr_create == nullptr || p.attr_copy == nullptr) {
        return mgrs_peer_missing("derive defaults");
    }
    CVID type = cvm_type_cv(source);
    if (type == CVID_BAD) return false;
    if (type == CVID_NULL) {
        EMI_PUSH(EMI_WARNING, MSG_CVM_NO_TYPE);
        return false;
    }
    if (!apply_default_status(created, type)) return false;
    auto names = cvm_own_attrs(source);
    if (!names) return false;
    cvm_prune_names(*names, cvm_attr_words(type, "no_copy_on_derive"));
    std::vector<std::string> cleared = cvm_attr_words(type, "clear_on_derive");
    for (const std::string& n : cleared) {
        bool own = false;
        for (const std::string& x : *names) own = own || x == n;
        if (!own) continue;
        CVID attype = p.attr_type_cv(source, n);
        if (attype <= 0) {
            EMI_PUSH(EMI_WARNING, MSG_CVM_NO_ATTR_TYPE, n, cvm_fullname(source).value_or(""));
            return false;
        }
        if (!p.attr_create(created, n, attype)) {
            EMI_PUSH(EMI_WARNING, MSG_CVM_NO_ATTR_CREATE, n, cvm_fullname(created).value_or(""));
            return false;
        }
    }
    cvm_prune_names(*names, cleared);
    return names->empty() || p.attr_copy(source, *names, created);
}
