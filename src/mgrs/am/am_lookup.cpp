// Attribute lookup along the super-type chain, its cache, and the lookup
// of method attributes.
#include <array>
#include <functional>
#include <string>
#include <unordered_map>

#include "emi/emi.h"
#include "mgrs/am/am_internal.h"
#include "mgrs/core/mgrs.h"
#include "mgrs/cvm/cvm.h"

namespace {

// A ring of the latest lookups, found through a hash of (object, inherit,
// name); when full, the oldest entry goes first. Every attribute operation
// looks several names up on a chain of types, so a lookup must not cost a
// walk of the whole ring.
struct CacheKey {
    CVID obj = 0;
    bool inherit = false;
    std::string name;
    bool operator==(const CacheKey&) const = default;
};
struct CacheKeyHash {
    std::size_t operator()(const CacheKey& k) const {
        return std::hash<std::string>()(k.name) ^ (static_cast<std::size_t>(k.obj) << 1) ^
               (k.inherit ? 0x9e3779b9u : 0u);
    }
};
struct CacheEntry {
    CacheKey key;
    ATREF at;
};
constexpr int kCacheSize = 512;

struct Cache {
    std::array<CacheEntry, kCacheSize> entries;
    std::unordered_map<CacheKey, int, CacheKeyHash> index;
    std::unordered_map<std::string, int> per_name;  // entries of each name
    int used = 0;
    int next = 0;  // the replacement index once full
};

Cache& cache() {
    static Cache c;
    return c;
}

bool cache_find(CVID obj, std::string_view name, bool inherit, ATREF* at) {
    const Cache& c = cache();
    auto it = c.index.find(CacheKey{obj, inherit, std::string(name)});
    if (it == c.index.end()) return false;
    *at = c.entries[it->second].at;
    return true;
}

void forget_slot(Cache& c, int slot) {
    CacheEntry& e = c.entries[slot];
    c.index.erase(e.key);
    if (auto n = c.per_name.find(e.key.name); n != c.per_name.end() && --n->second == 0)
        c.per_name.erase(n);
}

void cache_add(CVID obj, std::string_view name, bool inherit, ATREF at) {
    // An error is never kept: the next lookup asks the database again.
    if (at == ATREF_BAD) return;
    Cache& c = cache();
    CacheKey key{obj, inherit, std::string(name)};
    if (auto it = c.index.find(key); it != c.index.end()) {
        c.entries[it->second].at = at;
        return;
    }
    int slot;
    if (c.used < kCacheSize) {
        slot = c.used++;
    } else {
        slot = c.next;
        c.next = (c.next + 1) % kCacheSize;
        forget_slot(c, slot);
    }
    ++c.per_name[key.name];
    c.index.emplace(key, slot);
    c.entries[slot] = CacheEntry{std::move(key), at};
}

}  // namespace

void am_uncache() {
    Cache& c = cache();
    c.used = 0;
    c.next = 0;
    c.index.clear();
    c.per_name.clear();
}

void am_uncache_name(std::string_view name) {
    // The binding-site manager keeps the method attributes of the last site
    // type it saw; any of them may be the one that changed.
    mgrs_uncache_one(MgrsCache::Bsm);
    // A change of the super_type attribute moves whole inheritance chains.
    if (name == "super_type") {
        am_uncache();
        return;
    }
    Cache& c = cache();
    if (!c.per_name.contains(std::string(name))) return;
    int kept = 0;
    for (int i = 0; i < c.used; ++i)
        if (c.entries[i].key.name != name) {
            if (kept != i) c.entries[kept] = std::move(c.entries[i]);
            ++kept;
        }
    // The survivors keep their order, oldest first.
    c.used = kept;
    c.next = 0;
    c.index.clear();
    c.per_name.clear();
    for (int i = 0; i < c.used; ++i) {
        c.index.emplace(c.entries[i].key, i);
        ++c.per_name[c.entries[i].key.name];
    }
}

ATREF am_lookup_attr(CVID obj, std::string_view name, bool inherit) {
    // The chain ends at a meta type; the bound keeps a damaged model's loop
    // from recursing without end.
    CVID chain[64];
    int depth = 0;
    CVID cur = obj;
    ATREF result = ATREF_NULL;
    for (;;) {
        ATREF hit;
        if (cache_find(cur, name, inherit, &hit)) {
            result = hit;
            break;
        }
        ATREF own = dbat_get_atid(cur, name);
        if (own == ATREF_BAD) return ATREF_BAD;
        if (own != ATREF_NULL || !inherit) {
            cache_add(cur, name, inherit, own);
            result = own;
            break;
        }
        cache_add(cur, name, false, ATREF_NULL);
        chain[depth++] = cur;
        CVID super = cvm_super_type(cur);
        if (super <= 0 || depth == 64) {
            result = ATREF_NULL;
            break;
        }
        cur = super;
    }
    // Every object passed on the way inherits the answer.
    for (int i = 0; i < depth; ++i) cache_add(chain[i], name, inherit, result);
    return result;
}

ATREF am_find_attr(CVID obj, std::string_view name, bool inherit, int missing_msg) {
    ATREF at = am_lookup_attr(obj, name, inherit);
    if (at == ATREF_NULL) EMI_PUSH(EMI_WARNING, missing_msg, name, am_fullname(obj));
    return at;
}

CVID am_inherited_type(CVID obj, std::string_view name) {
    ATREF at = am_find_attr(obj, name, true, MSG_ATTR_NOT_FOUND);
    if (!am_ok_at(at)) return 0;
    ENTID t = am_attr_type(at);
    return t > 0 ? t : 0;
}

MgrsMethod am_type_hook(CVID obj, std::string_view name, std::string_view hook) {
    CVID type = am_inherited_type(obj, name);
    if (type <= 0) return {MgrsMethod::State::Error, ATREF_BAD};
    return mgrs_find_method(type, hook);
}

const AmBuiltinType* am_row_type(ATREF at) {
    ENTID type = am_attr_type(at);
    return type > 0 ? am_builtin_type_of(type) : nullptr;
}

ATREF am_lookup_method(CVID obj, std::string_view name) {
    ATREF at = am_lookup_attr(obj, name, true);
    if (at == ATREF_BAD || at == ATREF_NULL) return at;
    const AmBuiltinType* bt = am_row_type(at);
    if (bt == nullptr) return ATREF_BAD;
    // An attribute of that name of another type hides the methods above.
    return bt->is_method ? at : ATREF_NULL;
}
