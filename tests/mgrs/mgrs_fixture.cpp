// The shared fixture of the managers' tests.
#include "mgrs_fixture.h"

#include <cstdlib>

#include "dbi/dbs.h"
#include "emi/emi.h"
#include "kestrion/sqlrt.h"
#include "mgrs/acs/acs.h"
#include "mgrs/am/am.h"
#include "mgrs/bsm/bsm.h"
#include "platform/process.h"
#include "tqc/exec/embed.h"

namespace mgrs_test {

Record& record() {
    static Record r;
    return r;
}

namespace {

std::string id(CVID cv) {
    return std::to_string(cv);
}

// ---- access control ----
bool chk_access(CVID cv, int modes) {
    // The call is recorded before the denial is looked at, so a refused check shows up in the
    // record too.
    record().calls.push_back("access " + id(cv) + " " + std::to_string(modes));
    if (record().deny_access) {
        EMI_PUSH(EMI_WARNING, MSG_ACS_NO_ACCESS, std::to_string(modes), id(cv));
        return false;
    }
    return true;
}
// Records for example "secur delete 1000 name=value", with one pair for each argument; names and
// values must run in parallel. Only the operation that equals deny_rule is refused.
bool chk_secur(std::string_view op, CVID cv, const RuleArgs& args) {
    std::string call = "secur " + std::string(op) + " " + id(cv);
    for (std::size_t i = 0; i < args.names.size(); ++i)
        call += " " + args.names[i] + "=" + args.values[i];
    record().calls.push_back(call);
    return record().deny_rule != op;
}
bool audit(std::string_view op, CVID cv, const RuleArgs& args, bool) {
    // Only the presence of arguments is noted, so tests that compare this line don't depend on
    // their values.
    record().calls.push_back("audit " + std::string(op) + " " + id(cv) +
                             (args.empty() ? "" : " +args"));
    return true;
}
int status_to_int(std::string_view name) {
    if (name == "working") return 1;
    if (name == "released") return 2;
    // The -1 marks an unknown name, and chk_tran turns it into a refusal.
    return -1;
}
std::string int_to_status(int code) {
    // A code without a name comes back as its digits: 5 gives "5".
    return code == 1 ? "working" : code == 2 ? "released" : std::to_string(code);
}
std::optional<std::string> cv_status_name(CVID cv) {
    auto s = dbcv_status(cv);
    if (!s) return std::nullopt;
    // The database holds the status as decimal text, so "2" becomes 2 and then "released". A
    // version without a status gives no name.
    return int_to_status(std::atoi(s->c_str()));
}
bool chk_tran(CVID, std::string_view s) {
    // Neither the version nor its present status is looked at: a change to either known status is
    // allowed.
    if (status_to_int(s) < 0) {
        EMI_PUSH(EMI_WARNING, MSG_ACS_UNKNOWN_STATUS, s);
        return false;
    }
    return true;
}
bool set_status(CVID cv, std::string_view s) {
    return dbcv_set_status(cv, std::to_string(status_to_int(s)));
}

// ---- attributes: only what the record holds ----
ATREF find_method(CVID, std::string_view name) {
    auto it = record().methods.find(std::string(name));
    // The reference only says that a method was found; eval_method looks the function up again by
    // the method's name.
    return it == record().methods.end() ? ATREF_NULL : ATREF{1, 0};
}
bool eval_method(ATREF, std::string_view method, TQCARGS* args, MTXID mtx, DVAL* result) {
    // at() throws for a name that isn't in the record, so find_method has to succeed first. The
    // function is called in the module "hooks", which the test must have loaded.
    std::string fn = record().methods.at(std::string(method));
    return interp_call(mtx, exec_get_objset(), -1, "hooks", fn.c_str(), args, true, result);
}
bool attr_value(CVID, std::string_view name, bool, bool, MTXID mtx, DVAL* out) {
    auto it = record().type_attrs.find(std::string(name));
    if (it == record().type_attrs.end()) {
        *out = dval_scalar(BT_VOID, 0);
        // An attribute that the record lacks is a void value with success, so absence is not
        // reported as an error.
        return true;
    }
    return dstr_new_value(mtx, out, it->second);
}
bool attr_set_value(CVID cv, std::string_view name, const DVAL* value, MTXID) {
    record().calls.push_back("set " + id(cv) + " " + std::string(name) + "=" + dstr_getstr(value));
    // Only "status" goes on to the version manager and can fail there; a write to another
    // attribute ends in the record.
    return name != "status" || cvm_set_status(cv, dstr_getstr(value));
}
std::optional<std::vector<std::string>> attributes(CVID, bool) {
    return record().own_attrs;
}
bool is_builtin(std::string_view) {
    return false;
}
bool change_status_attrs(CVID, std::string_view, std::string_view) {
    return true;
}
bool attr_delete(CVID cv, std::string_view name) {
    record().calls.push_back("attr_delete " + id(cv) + " " + std::string(name));
    return true;
}
bool attr_copy(CVID from, const std::vector<std::string>& names, CVID to) {
    std::string call = "attr_copy " + id(from) + " " + id(to);
    for (const auto& n : names) call += " " + n;
    record().calls.push_back(call);
    return true;
}
CVID attr_type_cv(CVID, std::string_view) {
    return 118;  // string
}
bool attr_create(CVID cv, std::string_view name, CVID) {
    record().calls.push_back("attr_create " + id(cv) + " " + std::string(name));
    return true;
}

// ---- binding sites: straight to the database layer ----
BSID bs_create(std::string_view tag, CVID owner, CVID type, std::string_view info, BSID next) {
    BSID bs = dbbs_qcreate(owner, type, tag, next, info, true);
    // Callers get one failure value: zero and negative ids from the database layer both become -1.
    return bs > 0 ? bs : -1;
}
BSID bs_create_copy(CVID owner, std::string_view tag, CVID type, std::string_view info, BSID next) {
    // Differs from bs_create in the order of its arguments and in the last flag, which is false
    // here.
    BSID bs = dbbs_qcreate(owner, type, tag, next, info, false);
    return bs > 0 ? bs : -1;
}
bool bs_delete(BSID bs) {
    return dbbs_delete(bs);
}

}  // namespace

void install_standins() {
    MgrsPeers& p = mgrs_peers();
    // The whole table is reset first, so that entries of the real managers from an earlier test
    // don't stay behind.
    p = MgrsPeers{};
    p.chk_access = chk_access;
    p.chk_secur = chk_secur;
    p.audit = audit;
    p.status_to_int = status_to_int;
    p.int_to_status = int_to_status;
    p.cv_status_name = cv_status_name;
    p.chk_tran = chk_tran;
    p.set_status = set_status;
    p.find_method = find_method;
    p.eval_method = eval_method;
    p.attr_value = attr_value;
    p.attr_set_value = attr_set_value;
    p.attributes = attributes;
    p.is_builtin = is_builtin;
    p.change_status_attrs = change_status_attrs;
    p.attr_delete = attr_delete;
    // Shares its function with attr_delete, as dflt_copy_attrs does with attr_copy, so the record
    // can't tell the two entries of a pair apart.
    p.dflt_attr_delete = attr_delete;
    p.attr_copy = attr_copy;
    p.dflt_copy_attrs = attr_copy;
    p.attr_type_cv = attr_type_cv;
    p.attr_create = attr_create;
    p.bs_create = bs_create;
    p.bs_create_copy = bs_create_copy;
    p.bs_delete = bs_delete;
    // The listings of project members are the binding-site manager's own.
    p.project_member_info = bsm_project_member_info;
    p.project_cachefile_info = bsm_project_cachefile_info;
}

void MgrsTest::before_open() {
    ASSERT_TRUE(
        sqlrt_exec_static("insert into control (id, nextid, info) values (3, 0, '0114')", {}))
        << dbi_test::status_text();
}

void MgrsTest::SetUp() {
    DbiTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // before the database is used.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Kstdbcr_load_default_model()) << emi_gettop(0);
    // New rows get ids above the root model's.
    ASSERT_TRUE(sqlrt_exec_immediate("alter table compver modify (id serial (1000))"))
        << dbi_test::status_text();
    ASSERT_TRUE(sqlrt_exec_immediate("alter table bsite modify (id serial (1000))"))
        << dbi_test::status_text();
    // The object set and the interpreter are set up once in a process, and later tests find them
    // here. Modules loaded by an earlier test are therefore still present, which load_taqen allows
    // for.
    if (exec_objset_or_null() == nullptr) {
        MTXID root = MTX_OPEN();
        exec_set_objset(omgr_create(root));
        interp_init();
    }
    record() = Record{};
    // Comes before the installs below because it replaces the whole table and would wipe out
    // entries made earlier.
    install_standins();
    cvm_install();
    mgrs_install_methods();
    mgrs_uncache();
}

void MgrsTest::install_managers() {
    acs_install();
    am_install();
    bsm_install();
    mgrs_install_methods();
}

void MgrsTest::TearDown() {
    emi_clear(0);
    DbiTest::TearDown();
}

// Compiles the source in a child process and loads the result. The name must be the one in the
// source's module line, since the old module is looked up by it. A failed assertion leaves only
// this function, so the calling test goes on.
void MgrsTest::load_taqen(const std::string& name, const std::string& source) {
#if defined(KIV_TQC)
    std::string src = work.sub(name + ".tq");
    std::string obj = work.sub(name + ".tqo");
    testkit::write_file(src, source);
    std::string out = work.sub(name + ".out");
    pid_t pid = plat_spawn_to_files({KIV_TQC, "-o", obj, src}, out.c_str(), out.c_str(), false);
    ASSERT_GT(pid, 0);
    auto status = plat_wait(pid);
    ASSERT_TRUE(status && !plat_status_signaled(*status) && plat_status_code(*status) == 0)
        << testkit::read_file(out);
    // One process may run several tests: a module of an earlier one goes.
    OSET* oset = exec_get_objset();
    int old = omgr_find_module(oset, name.c_str());
    if (old >= 0) omgr_remove_module(oset, old);
    // The interpreter has to forget the module as well as the object set, or it could go on using
    // the removed one.
    interp_forget_module(name);
    ASSERT_TRUE(omgr_load_library(oset, obj.c_str())) << emi_gettop(0);
#else
    GTEST_SKIP() << "kiv_tqc is not built";
#endif
}

void MgrsTest::load_repevent() {
    // Queue_event holds events back until Dequeue_events appends them to the delivered list in
    // their order, or Delete_events drops them. Report_event delivers at once. Each event is kept
    // as text: kind 5, object 1000 and value 7 give "5:1000:7".
    load_taqen("repevent", R"(module repevent;
private array of string queued;
private array of string delivered;
function string text(integer kind, generic obj, generic val) {
    return kind.to_ascii() + ":" + obj.to_ascii() + ":" + val.to_ascii();
}
public function void Queue_event(integer kind, generic obj, generic val, boolean flag) {
    queued.push(text(kind, obj, val));
}
public function void Report_event(integer kind, generic obj, generic val, boolean flag) {
    delivered.push(text(kind, obj, val));
}
public function void Dequeue_events() {
    for (integer i = 0; i < queued.size(); i++) { delivered.push(queued[i]); }
    queued.clear();
}
public function void Delete_events() { queued.clear(); }
public function array of string events() {
    delivered.push("");
    delivered.pop();
    array of string out = delivered;
    delivered.clear();
    return out;
}
)");
}

// Returns what was delivered since the last call, because the module's function clears its list as
// it hands it over.
std::vector<std::string> MgrsTest::events() {
    std::vector<std::string> out;
    // The tag is taken before the call, so the loop below collects and pops only the messages that
    // this call left.
    EmiTag tag;
    bool ok = interp_callf(&out, "repevent", "events");
    std::string why;
    while (!ok && !emi_empty(tag)) {
        why += emi_gettop(tag) + "\n";
        emi_pop(tag);
    }
    EXPECT_TRUE(ok) << why;
    return out;
}

CVID MgrsTest::make(const std::string& name, const std::string& cvtype,
                    const std::string& version) {
    CVID cv = cvm_dflt_create("sub", cvtype, name, version, kModel);
    // A failure is noted without ending the test, and the caller still gets the returned value.
    EXPECT_GT(cv, 0) << emi_gettop(0);
    return cv;
}

}  // namespace mgrs_test
