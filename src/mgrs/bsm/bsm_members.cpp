// The member listing of a project: a record per member and requested
// attribute with a path and a cache-file path expanded from templates.
#include <cctype>
#include <set>

#include "base/path.h"
#include "dbi/attr.h"
#include "mgrs/bsm/bsm_internal.h"
#include "mgrs/cvm/cvm.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"

namespace {

// The limit is exclusive: names of up to 127 characters are looked up.
constexpr std::size_t kMaxKeywordLen = 128;

struct Keyword {
    std::uint32_t hash;
    std::string name;
    std::string value;
};

// Process-wide: a value stays until it is set again, also across requests.
std::vector<Keyword>& keywords() {
    static std::vector<Keyword> k;
    return k;
}

// The pointer leads into the table, so it is good only until the next bsm_set_keyword;
// bsm_expand_template copies the text at once. A name that was never set gives nullptr and expands
// to nothing.
const std::string* keyword(std::string_view name) {
    std::uint32_t h = bsm_keyword_hash(name);
    for (const auto& k : keywords())
        if (k.hash == h) return &k.value;
    return nullptr;
}

bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The template of the first key equal to key; nullptr when none.
const std::string* find_template(const std::vector<std::string>& list, const std::string& key) {
    // The list alternates keys and templates, as in {"dir:source", "%{cv_name}"}. The bound i + 1
    // < size leaves out a last key that has no template after it.
    for (std::size_t i = 0; i + 1 < list.size(); i += 2)
        if (list[i] == key) return &list[i + 1];
    return nullptr;
}

// A path part must stay inside its parent: no absolute part, no "." or
// ".." component.
bool stays_inside(std::string_view part) {
    if (part.empty()) return true;
    if (part[0] == '/') return false;
    // Each round checks one component and drops it with its slash: "a/../b" passes "a" and fails
    // at "..", while "..a/b" passes. Empty components, as in "a//b", are accepted.
    while (!part.empty()) {
        auto slash = part.find('/');
        std::string_view comp = part.substr(0, slash);
        if (comp == "." || comp == "..") return false;
        if (slash == std::string_view::npos) break;
        part.remove_prefix(slash + 1);
    }
    return true;
}

// State of one listing. The lists are references to the caller's vectors, so a Request must not
// outlive the call that builds it. bsm_project_member_info fills the fields by position: their
// order must match the initialiser there.
struct Request {
    CVID project;
    std::string root;
    const std::vector<std::string>& attrs;
    const std::vector<std::string>& cache_templates;
    const std::vector<std::string>& path_templates;
    bool with_site;
    bool keep_all;  // the attribute list is exactly {"source"}
    std::vector<std::string> out;
    std::set<CVID> walking;  // the directories on the current path

    // Normally a member without the attribute, or whose attribute cannot be read, gets no record
    // for it. With keep_all nothing is looked up and no member is dropped here.
    bool skipped(CVID cv, const std::string& attr) const {
        if (keep_all) return false;
        ATREF at = dbat_get_atid(cv, attr);
        return at == ATREF_NULL || at == ATREF_BAD;
    }

    // Appends one group of eight texts, or nine with the site. The list is flat and can only be
    // cut by that fixed width, so a failed read puts in an empty text rather than leaving the
    // column out.
    void record(CVID cv, const std::string& attr, const std::string& path, const std::string& cache,
                BSID site) {
        out.push_back(std::to_string(cv));
        out.push_back(attr);
        out.push_back(path);
        out.push_back(cache);
        out.push_back(dbcv_subsystem(cv).value_or(""));
        out.push_back(dbcv_cvtype(cv).value_or(""));
        out.push_back(dbcv_name(cv).value_or(""));
        out.push_back(dbcv_version(cv).value_or(""));
        if (with_site) out.push_back(std::to_string(site));
    }

    // Must run before a template is expanded for cv, since the keywords are shared by the whole
    // walk and still hold the previous member's values.
    void set_member(CVID cv) {
        bsm_set_keyword("cv_cvtype", dbcv_cvtype(cv).value_or(""));
        bsm_set_keyword("cv_name", dbcv_name(cv).value_or(""));
        bsm_set_keyword("cv_version", dbcv_version(cv).value_or(""));
        bsm_set_keyword("cv_subsystem", dbcv_subsystem(cv).value_or(""));
    }

    bool members_below(CVID parent, const std::string& parent_path) {
        // A directory bound below itself would be listed without end.
        if (!walking.insert(parent).second) return true;
        auto bindings = dbbs_cv_bindings(project, parent);
        if (!bindings) return false;
        for (const BindingRecord& b : *bindings) {
            const CVID c = b.child;
            if (c <= 0) continue;
            set_member(c);
            const std::string cvtype = dbcv_cvtype(c).value_or("");
            // Stays unset when no attribute yields a record; otherwise the path of the last
            // recorded attribute becomes the place of a directory's members.
            std::optional<std::string> last_path;
            for (const std::string& a : attrs) {
                if (skipped(c, a)) continue;
                const std::string key = cvtype + ":" + a;
                const std::string* tmpl = find_template(path_templates, key);
                if (tmpl == nullptr) continue;
                std::string part = bsm_expand_template(*tmpl);
                // A member named ".." must not reach outside the project.
                if (!stays_inside(part)) continue;
                std::string path = Path_AddName(parent_path, part);
                std::string cache;
                if (cvtype != "dir" && cvtype != "symlink" && cvtype != "project") {
                    std::string id = std::to_string(c);
                    bsm_set_keyword("cv_id", id);
                    // The last two digits of the id, leading zero kept: 1205 gives "05" and 7
                    // gives "7". These keywords are set after the path was expanded, so they serve
                    // the cache template.
                    bsm_set_keyword("cv_modulo_100", id.size() > 1 ? id.substr(id.size() - 2) : id);
                    bsm_set_keyword("attr_name", a);
                    if (const std::string* ct = find_template(cache_templates, key)) {
                        // A cache path starts at root, not at the parent directory. A part that
                        // would leave root only empties the cache column, whereas such a path part
                        // drops the whole record.
                        std::string cpart = bsm_expand_template(*ct);
                        if (stays_inside(cpart)) cache = Path_AddName(root, cpart);
                    }
                }
                record(c, a, path, cache, b.bsite);
                last_path = path;
            }
            // A directory with no record has no place for its members.
            if (cvtype == "dir" && last_path && !members_below(c, *last_path)) return false;
        }
        // Only directories above the current one block a visit, so a directory bound at two places
        // is listed under both.
        walking.erase(parent);
        return true;
    }
};

// Before the first listing there is none: an empty list, not a failure.
std::optional<std::vector<std::string>>& last_cachefiles() {
    static std::optional<std::vector<std::string>> list = std::vector<std::string>{};
    return list;
}

}  // namespace

// XORs the name in little-endian words of four bytes, the first, third and so on shifted left by
// one bit, then the remaining one to three bytes unshifted. "abcd" is 0x64636261 and gives
// 0xC8C6C4C2; "cv" has no full word and gives 0x7663.
std::uint32_t bsm_keyword_hash(std::string_view name) {
    std::uint32_t h = 0;
    std::size_t i = 0, word = 0;
    auto le = [&](std::size_t at, std::size_t n) {
        std::uint32_t w = 0;
        for (std::size_t k = 0; k < n; ++k)
            w |= static_cast<std::uint32_t>(static_cast<unsigned char>(name[at + k])) << (8 * k);
        return w;
    };
    for (; i + 4 <= name.size(); i += 4, ++word) {
        std::uint32_t w = le(i, 4);
        h ^= (word % 2 == 0) ? (w << 1) : w;
    }
    if (i < name.size()) h ^= le(i, name.size() - i);
    return h;
}

void bsm_set_keyword(std::string_view name, std::string_view value) {
    std::uint32_t h = bsm_keyword_hash(name);
    for (auto& k : keywords()) {
        if (k.hash == h) {
            k.value.assign(value);
            return;
        }
    }
    keywords().push_back(Keyword{h, std::string(name), std::string(value)});
}

// Values are inserted as they are: a "%" inside one is not expanded again. With cv_name set to
// "main", "%{cv_name}.c" gives "main.c", and "5%%" gives "5%".
std::string bsm_expand_template(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        char c = text[i++];
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        if (i < text.size() && text[i] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        bool brace = i < text.size() && text[i] == '{';
        std::size_t start = brace ? i + 1 : i;
        std::size_t end = start;
        while (end < text.size() && is_name_char(text[end])) ++end;
        if (end == start) {
            // "%" before anything else is dropped (so is "%{" without a name).
            i = brace ? start : i;
            continue;
        }
        std::string_view name = text.substr(start, end - start);
        // Over-long names expand to nothing rather than overrun a key.
        if (name.size() < kMaxKeywordLen)
            if (const std::string* v = keyword(name)) out += *v;
        // A closing brace is swallowed only after an opening one: "%name}" keeps its "}". In
        // "%{a-b}" the name is "a", and "-b}" is then copied as text.
        i = end;
        if (brace && i < text.size() && text[i] == '}') ++i;
    }
    return out;
}

std::optional<std::vector<std::string>> bsm_project_member_info(
    CVID project, std::string_view root, const std::vector<std::string>& attrs,
    const std::vector<std::string>& cache_templates, const std::vector<std::string>& path_templates,
    bool with_site) {
    last_cachefiles() = std::vector<std::string>{};
    auto bindings = dbbs_bindings(project, true);
    if (!bindings) return std::nullopt;
    Request req{project,
                std::string(root),
                attrs,
                cache_templates,
                path_templates,
                with_site,
                attrs.size() == 1 && attrs[0] == "source",
                {},
                {}};

    std::string delimiter = ",";
    CVID model = cvm_model(project);
    if (model > 0) {
        ATREF at = dbat_get_atid(model, "delimiter");
        if (at != ATREF_NULL && at != ATREF_BAD) {
            auto text = dbat_textval(at);
            MgrsScratch scratch;
            DVAL v{};
            if (text && scratch.ok() && dutl_asc2dval(scratch.mtx(), *text, &v) != nullptr &&
                is_init(&v) && dval_get_gnrcbt(&v) == BT_STRING) {
                std::string_view d = dstr_getstr(&v);
                // Of a longer string only the last character is taken: "a;" gives ";". An
                // unreadable attribute, a value of another type or an empty string leaves the
                // comma.
                if (!d.empty()) delimiter.assign(1, d.back());
            }
        }
    }
    bsm_set_keyword("delimiter", delimiter);
    bsm_set_keyword("asm_name", dbcv_name(project).value_or(""));
    bsm_set_keyword("asm_version", dbcv_version(project).value_or(""));
    bsm_set_keyword("asm_cvtype", dbcv_cvtype(project).value_or(""));
    bsm_set_keyword("asm_subsystem", dbcv_subsystem(project).value_or(""));
    // The project comes first, as "source" with no path and site 0, even when the requested
    // attributes do not include "source".
    req.record(project, "source", "", "", 0);

    // Points into bindings, which must stay unchanged while this is in use.
    const BindingRecord* root_binding = nullptr;
    for (const auto& b : *bindings)
        if (b.parent == project) {
            root_binding = &b;
            break;
        }
    if (root_binding != nullptr && root_binding->child > 0) {
        const CVID m = root_binding->child;
        req.set_member(m);
        const std::string cvtype = dbcv_cvtype(m).value_or("");
        std::string parent_path;
        for (const std::string& a : attrs) {
            if (req.skipped(m, a)) continue;
            const std::string* tmpl = find_template(path_templates, cvtype + ":" + a);
            // Unlike the members further down, the root member is recorded without a path template
            // too, with an empty path. If several attributes have templates, the last one's path
            // is where its members are placed.
            std::string path = tmpl ? bsm_expand_template(*tmpl) : std::string();
            if (!stays_inside(path)) path.clear();
            req.record(m, a, path, "", root_binding->bsite);
            if (tmpl) parent_path = path;
        }
        req.walking.insert(project);
        if (!req.members_below(m, parent_path)) return std::nullopt;
    }
    return std::move(req.out);
}

std::optional<std::vector<std::string>> bsm_project_cachefile_info() {
    return last_cachefiles();
}
