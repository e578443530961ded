// The default model of a new database: the objects that describe the
// product's own object, attribute and binding-site types, their bindings
// under the model, and the administration assembly with its member. The ids
// are fixed: the statements run before the serial start values are set.
#include <string>
#include <vector>

#include "dbutil/dbu.h"
#include "emi/console.h"
#include "kivdb/create.h"

namespace {

// The type of an object is given twice: as text in cvtype and as the id of another row in
// cvtype_id. The two must agree. Object 101 has cvtype "model" and cvtype_id 107, and row 107 is
// the cvtype object named "model".
struct ModelObject {
    int id;
    int is_asm;
    int is_model;
    const char* cvtype;
    const char* name;
    int cvtype_id;  // has_cvtype
};

// The ids run from 101 to 123 without a gap, and build() relies on it: the common update selects
// id < 124, and the bind rows compute their child from the site id. An object added here must fit
// both.
constexpr ModelObject kObjects[] = {
    {101, 1, 1, "model", "TQ", 107},          {102, 0, 0, "mcomp", "TQ", 109},
    {103, 0, 0, "mcomp", "cvtypes", 109},     {104, 0, 0, "mcomp", "attypes", 109},
    {105, 0, 0, "mcomp", "bstypes", 109},     {106, 0, 0, "mcomp", "pdtypes", 109},
    {107, 1, 1, "cvtype", "model", 111},      {108, 1, 0, "cvtype", "asm", 111},
    {109, 0, 0, "cvtype", "mcomp", 111},      {110, 0, 0, "cvtype", "admin", 111},
    {111, 0, 0, "cvtype", "cvtype", 111},     {112, 0, 0, "cvtype", "attype", 111},
    {113, 0, 0, "cvtype", "bstype", 111},     {114, 0, 0, "cvtype", "pdtype", 111},
    {115, 0, 0, "attype", "boolean", 112},    {116, 0, 0, "attype", "integer", 112},
    {117, 0, 0, "attype", "float", 112},      {118, 0, 0, "attype", "string", 112},
    {119, 0, 0, "attype", "text", 112},       {120, 0, 0, "attype", "time", 112},
    {121, 0, 0, "attype", "tqc_method", 112}, {122, 0, 0, "attype", "tqc_data", 112},
    {123, 0, 0, "bstype", "by_name", 113},
};

// The binding sites of the model: the first site of each owner carries the
// number shown, every later one points to its predecessor.
struct ModelSite {
    int id;
    const char* info;
    // The object the site hangs under; it also becomes the parent in the bind row for this site.
    int owner;
    // Links the sites of one owner backwards. For owner 102, site 205 points to 204, 204 to 203
    // and 203 to 202, where the chain ends in a negative number.
    int next;
};

// Sites stand in the order of the objects they bind, at a constant distance of 99: site 201 is for
// object 102 and site 222 for object 123. Inserting a site in the middle would shift the children
// of those after it.
constexpr ModelSite kSites[] = {
    {201, "TQ/mcomp/TQ", 101, -1735708440}, {202, "TQ/mcomp/cvtypes", 102, -1751494001},
    {203, "TQ/mcomp/attypes", 102, 202},    {204, "TQ/mcomp/bstypes", 102, 203},
    {205, "TQ/mcomp/pdtypes", 102, 204},    {206, "TQ/cvtype/model", 103, -1149859670},
    {207, "TQ/cvtype/asm", 103, 206},       {208, "TQ/cvtype/mcomp", 103, 207},
    {209, "TQ/cvtype/admin", 103, 208},     {210, "TQ/cvtype/cvtype", 103, 209},
    {211, "TQ/cvtype/attype", 103, 210},    {212, "TQ/cvtype/bstype", 103, 211},
    {213, "TQ/cvtype/pdtype", 103, 212},    {214, "TQ/attype/boolean", 104, -862467031},
    {215, "TQ/attype/integer", 104, 214},   {216, "TQ/attype/float", 104, 215},
    {217, "TQ/attype/string", 104, 216},    {218, "TQ/attype/text", 104, 217},
    {219, "TQ/attype/time", 104, 218},      {220, "TQ/attype/tqc_method", 104, 219},
    {221, "TQ/attype/tqc_data", 104, 220},  {222, "TQ/bstype/by_name", 105, -1383318724},
};

constexpr int kSuperType = 112;  // the attribute types' super type
constexpr int kBsType = 123;     // by_name

// The text is joined in without escaping, so no name or type in the tables may hold a single
// quote. has_cvtype is left out here and set by a later update.
std::string insert_compver(int id, int is_asm, int is_model, const char* cvtype, const char* name) {
    return "insert into compver (id, is_asm, is_model, subsystem, cvtype, name, version) values "
           "(" +
           std::to_string(id) + ", " + std::to_string(is_asm) + ", " + std::to_string(is_model) +
           ", 'TQ', '" + cvtype + "', '" + name + "', '1')";
}

std::string insert_bsite(int id, const char* info, int owner, int next) {
    return "insert into bsite (id, tag, info, ui_info, is_bsite_of, has_bstype, has_next_bs) "
           "values (" +
           std::to_string(id) + ", null, '" + info + "', null, " + std::to_string(owner) + ", " +
           std::to_string(kBsType) + ", " + std::to_string(next) + ")";
}

std::string insert_bind(int asm_id, int site, int child, int parent) {
    return "insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, "
           "sync_time, wa_time) values (" +
           std::to_string(asm_id) + ", " + std::to_string(site) + ", " + std::to_string(child) +
           ", " + std::to_string(parent) + ", 0, 0, 0)";
}

// Resets has_super_type to null in every row that where selects, so it must run before a super
// type is set.
std::string set_common(const char* status, int time, const char* where) {
    std::string t = std::to_string(time);
    return std::string("update compver set status = '") + status + "', create_time = " + t +
           ", modify_time = " + t +
           ", owner = 'kiv_root', ui_info = null, has_model = 101, has_super_type = null where " +
           where;
}

std::vector<std::string> build() {
    std::vector<std::string> s;
    for (const auto& o : kObjects)
        s.push_back(insert_compver(o.id, o.is_asm, o.is_model, o.cvtype, o.name));
    s.push_back(set_common("221", 626400000, "id < 124"));
    for (const auto& o : kObjects) {
        // These updates follow the common one, which would otherwise wipe the super type again.
        // Objects 115 to 122 get 112 as both type and super type; object 112 itself has type 111
        // and so keeps a null super type.
        std::string text = "update compver set has_cvtype = " + std::to_string(o.cvtype_id);
        if (o.cvtype_id == 112) text += ", has_super_type = " + std::to_string(kSuperType);
        s.push_back(text + " where id = " + std::to_string(o.id));
    }
    for (const auto& b : kSites) s.push_back(insert_bsite(b.id, b.info, b.owner, b.next));
    // The child is derived from the site id: site 206 gives 206 - 99 = 107, the cvtype "model",
    // under its owner 103.
    for (const auto& b : kSites) s.push_back(insert_bind(101, b.id, b.id - 99, b.owner));
    s.push_back(insert_compver(501, 1, 0, "asm", "admin"));
    s.push_back(insert_compver(502, 0, 0, "admin", "default"));
    s.push_back(set_common("225", 624000000, "id in (501, 502)"));
    // The ids match the type texts inserted above: row 108 is the cvtype "asm" and row 110 the
    // cvtype "admin".
    s.push_back("update compver set has_cvtype = 108 where id = 501");
    s.push_back("update compver set has_cvtype = 110 where id = 502");
    s.push_back(insert_bsite(521, "/admin//", 501, -1438495458));
    s.push_back(insert_bind(501, 521, 502, 501));
    return s;
}

}  // namespace

const std::vector<std::string>& Kstdbcr_default_model() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const std::vector<std::string> statements = build();
    return statements;
}

bool Kstdbcr_load_default_model() {
    for (const auto& text : Kstdbcr_default_model()) {
        message_print(MSG_DEBUG, "%s\n", text.c_str());
        // Stops at the first statement that fails. Those already run are neither undone nor
        // committed here; that is left to the caller.
        if (!dbu_exec(text)) return false;
    }
    return true;
}
