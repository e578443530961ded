// The binding-site manager: sites, binding and unbinding with orphan
// removal, rebinding, and the member listing of a project.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crfc/rfc.h"
#include "dbi/dbs.h"
#include "emi/emi.h"
#include "kestrion/sqlrt.h"
#include "mgrs/acs/acs.h"
#include "mgrs/am/am.h"
#include "mgrs/bsm/bsm.h"
#include "mgrs/core/model.h"
#include "mgrs_fixture.h"
#include "testkit.h"
#include "tqc/exec/embed.h"
#include "tqc/value/dstr.h"

namespace {

using mgrs_test::kBstypeByName;
using mgrs_test::MgrsTest;

// Each test starts with managers installed, access checks off and the binding-site cache emptied.
// The helpers build small projects through the manager itself, so their bindings obey the same
// rules as those under test.
class BsmTest : public MgrsTest {
protected:
    void SetUp() override {
        MgrsTest::SetUp();
        if (HasFatalFailure()) return;
        install_managers();
        acs_enable(false);
        bsm_uncache();
    }

    // With next 0 the new site goes to the end of its owner's order. The helper returns a value,
    // so it can only use EXPECT; a failed creation is recorded and the test carries on with the id
    // it got.
    BSID site(CVID owner, const std::string& descriptor = "sub/mcomp/x", BSID next = 0) {
        BSID s = bsm_create("t", owner, kBstypeByName, descriptor, next);
        EXPECT_GT(s, 0) << emi_gettop(0);
        return s;
    }
    int top() {
        int n = emi_top(0);
        emi_clear(0);
        return n;
    }
    // Reads the binding from the database layer, so the result does not depend on the manager's
    // own answer. CVID_NULL means that the site is unbound in this project.
    static CVID bound(BSID s, CVID project) { return dbbs_bound_child(s, project); }

    // A project P whose root site binds the directory D, which binds the
    // file F at its own site.
    struct Tree {
        CVID project, dir, file;
        // root belongs to the project and in_dir to the directory. A site belongs to a version,
        // while its binding is kept for each project separately.
        BSID root, in_dir;
    };
    // The tag keeps the names of several trees apart: "b" gives the project pb, the directory db
    // and the file fb.
    Tree tree(const std::string& tag) {
        Tree t{};
        t.project = make("p" + tag, "asm");
        t.dir = make("d" + tag);
        t.file = make("f" + tag);
        t.root = site(t.project, "sub/mcomp/d" + tag);
        t.in_dir = site(t.dir, "sub/mcomp/f" + tag);
        // The order matters: the directory must be a member of the project before its own site can
        // be bound there, because a site whose owner is not a member is refused.
        EXPECT_TRUE(bsm_bind(t.root, t.project, t.dir)) << emi_gettop(0);
        EXPECT_TRUE(bsm_bind(t.in_dir, t.project, t.file)) << emi_gettop(0);
        return t;
    }
};

TEST_F(BsmTest, CreationRefusals) {
    CVID owner = make("o1");
    CVID other = make("o2");
    // A missing site type gives 0 without a message, unlike the refusals below, which each leave a
    // number.
    EXPECT_EQ(bsm_create("t", owner, CVID_NULL, "a/b/c", 0), 0);
    EXPECT_TRUE(emi_empty(0));
    BSID foreign = site(other);
    // The next site must belong to the same owner, and this one belongs to the other version.
    EXPECT_EQ(bsm_create("t", owner, kBstypeByName, "a/b/c", foreign), 0);
    EXPECT_EQ(top(), 7802);
    CVID project = make("p1", "asm");
    site(project);
    // A project takes one site only. The first was made just above, so this one is refused, and
    // the count below shows that nothing was added.
    EXPECT_EQ(bsm_create("t", project, kBstypeByName, "a/b/c", 0), 0);
    EXPECT_EQ(top(), 7805);
    auto sites = dbbs_fetch_cv_bsites(project, true);
    ASSERT_TRUE(sites);
    EXPECT_EQ(sites->size(), 1u);
}

TEST_F(BsmTest, OrderTagAndDescriptor) {
    CVID owner = make("o3");
    BSID first = site(owner);
    BSID second = site(owner);
    // Moves second in front of first, although it was created after it.
    ASSERT_TRUE(bsm_set_next(second, first)) << emi_gettop(0);
    EXPECT_EQ(dbbs_next(second), first);
    // Its own next site: no change of order, still a success.
    ASSERT_TRUE(bsm_set_next(first, first)) << emi_gettop(0);
    EXPECT_EQ(dbbs_next(second), first);
    ASSERT_TRUE(bsm_set_tag(first, "renamed"));
    EXPECT_EQ(dbbs_tag(first).value_or(""), "renamed");
    // The trailing slash counts: it gives a fourth label that is empty, as the check below shows.
    ASSERT_TRUE(bsm_set_descriptor(first, "base/csrc/main.c/")) << emi_gettop(0);
    auto labels = bsm_labels(first);
    ASSERT_TRUE(labels);
    EXPECT_EQ(*labels, (std::vector<std::string>{"base", "csrc", "main.c", ""}));
}

TEST_F(BsmTest, DefaultCandidatesMatchTheDescriptor) {
    CVID owner = make("o4");
    CVID one = make("cand", "mcomp", "1");
    CVID two = make("cand", "mcomp", "2");
    make("other");
    // The last part is empty and so leaves the version open: versions 1 and 2 of "cand" both
    // match, while "other" fails on its name.
    BSID s = site(owner, "sub/mcomp/cand/");
    auto ids = bsm_dflt_candidates(s);
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::vector<CVID>{one, two}));
}

TEST_F(BsmTest, BindRefusals) {
    Tree t = tree("a");
    CVID plain = make("plain");
    CVID sub = make("sub", "asm");
    // The second argument must be a project, and "plain" is an ordinary component.
    EXPECT_FALSE(bsm_bind(t.in_dir, plain, t.file));
    EXPECT_EQ(top(), 7804);
    // The child is itself a project here, which a site does not accept.
    EXPECT_FALSE(bsm_bind(t.root, t.project, sub));
    EXPECT_EQ(top(), 7803);
    EXPECT_FALSE(bsm_bind(521, 501, plain));  // the built-in model
    EXPECT_EQ(top(), 7807);
    // The same child again changes nothing and succeeds.
    EXPECT_TRUE(bsm_bind(t.in_dir, t.project, t.file)) << emi_gettop(0);
    // A site whose owner is not a member is refused without a message.
    BSID outside = site(plain);
    EXPECT_FALSE(bsm_bind(outside, t.project, t.file));
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(BsmTest, UnbindingADirectoryRemovesItsOrphans) {
    Tree t = tree("b");
    ASSERT_EQ(bound(t.in_dir, t.project), t.file);
    // Binding CVID_NULL is how a site is unbound. The directory leaves the project with it, so the
    // file bound at the directory's own site must go as well.
    ASSERT_TRUE(bsm_bind(t.root, t.project, CVID_NULL)) << emi_gettop(0);
    EXPECT_EQ(bound(t.root, t.project), 0);
    EXPECT_EQ(bound(t.in_dir, t.project), 0);
    // Unbinding nothing is a success.
    EXPECT_TRUE(bsm_bind(t.root, t.project, CVID_NULL)) << emi_gettop(0);
}

TEST_F(BsmTest, RebindMovesTheBindingsBelow) {
    Tree t = tree("c");
    CVID dir2 = make("d2c");
    // The equal descriptor is what pairs this site with the old directory's site and lets the file
    // move across.
    BSID in_dir2 = site(dir2, "sub/mcomp/fc");  // matches t.in_dir
    // The root site is already bound, so this replaces the directory and carries the bindings
    // below it over to the new one.
    ASSERT_TRUE(bsm_bind(t.root, t.project, dir2)) << emi_gettop(0);
    EXPECT_EQ(bound(t.root, t.project), dir2);
    EXPECT_EQ(bound(in_dir2, t.project), t.file);
    EXPECT_EQ(bound(t.in_dir, t.project), 0);
}

TEST_F(BsmTest, RebindWithoutAMatchUnbindsTheChild) {
    Tree t = tree("d");
    CVID dir2 = make("d2d");
    site(dir2, "sub/mcomp/unrelated");
    // The new directory has no site with a matching descriptor, so the file has nowhere to go and
    // is unbound. That is a normal outcome: the call succeeds and leaves no message.
    ASSERT_TRUE(bsm_rebind(t.root, t.project, dir2)) << emi_gettop(0);
    EXPECT_EQ(bound(t.root, t.project), dir2);
    EXPECT_EQ(bound(t.in_dir, t.project), 0);
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(BsmTest, DeleteUnbindsEverywhereFirst) {
    Tree t = tree("e");
    ASSERT_TRUE(bsm_delete(t.in_dir)) << emi_gettop(0);
    // An owner of 0 shows that the site itself is gone, although it was still bound when the
    // deletion began.
    EXPECT_EQ(dbbs_owner(t.in_dir), 0);
    EXPECT_FALSE(bsm_delete(221));  // a site of the built-in model
    EXPECT_EQ(top(), 7807);
}

TEST_F(BsmTest, AFailedAuditTakesTheBindingBack) {
#if defined(KIV_TQC)
    // The audit method further down is compiled when it runs, so the fixture's home needs the
    // compiler in its bin directory.
    const std::string bin = home.path() + "/bin";
    mkdir(bin.c_str(), 0700);
    ASSERT_EQ(symlink(KIV_TQC, (bin + "/kiv_tqc").c_str()), 0);
#else
    GTEST_SKIP() << "kiv_tqc is not built";
#endif
    Tree t = tree("g");
    CVID other = make("fg2");
    // Every binding is audited, and the audit method refuses.
    MTXID mtx = MTX_OPEN();
    // Stores a text as an attribute of version 502, the one handed to acs_init_secur below. A
    // failed assertion in here leaves only the lambda, not the test.
    auto put = [&](const char* name, CVID type, const std::string& text) {
        DVAL v{};
        ASSERT_TRUE(dstr_new_value(mtx, &v, text));
        dval_set_generic(&v, true);
        ASSERT_TRUE(am_dflt_attr_create(502, name, mtx, type, &v)) << emi_gettop(0);
    };
    put("security_root", 119, "any/*: bsite_bind: : yes: always;");
    ASSERT_TRUE(acs_init_access({{"open", 0xFF}}, {}));
    ASSERT_TRUE(acs_init_secur(502));
    emi_clear(0);
    Rfc_set_perm_user("alice");
    Rfc_set_perm_role("dev");
    acs_enable(true);
    CVID third = make("fg3");
    {
        MgrsTx tx;
        // The versions were made without regard to access modes, so they are opened fully here. A
        // refusal below then comes from the audit.
        for (CVID cv : {t.project, t.dir, t.file, other, third})
            ASSERT_TRUE(dbcv_set_status(cv, std::to_string(0xFF)));
        ASSERT_TRUE(tx.commit());
    }
    acs_uncache();
    // Audited on standard output, the binding stands.
    testkit::CaptureFd out(1);
    bool bound_third = bsm_bind(t.in_dir, t.project, third);
    // The capture ends before the result is asserted, since a failure printed earlier would land
    // in the captured output.
    std::string printed = out.finish();
    ASSERT_TRUE(bound_third) << emi_gettop(0);
    EXPECT_NE(printed.find("AUDIT:  bsite_bind succeeded"), std::string::npos) << printed;
    // Method attributes are the administrator's to add.
    Rfc_set_perm_role("kiv_admin");
    // Storing this needs the administrator's role, so the role is changed around it and set back
    // to "dev" before the next binding.
    put("audit", 121,
        "public function boolean audit(string op, compver cv, array of string names,\n"
        "                              array of string values, boolean ok) {\n"
        "    return false;\n}\n");
    Rfc_set_perm_role("dev");
    // The binding is made first and audited afterwards. The method answers false, so the whole
    // operation is undone and third, bound above, remains.
    EXPECT_FALSE(bsm_bind(t.in_dir, t.project, other));
    EXPECT_EQ(bound(t.in_dir, t.project), third);
    // A rebind whose last step (touch and audit) fails leaves the old
    // binding too.
    EXPECT_FALSE(bsm_rebind(t.in_dir, t.project, other));
    acs_enable(false);
    emi_clear(0);
    mtx_close(mtx);
    EXPECT_EQ(bound(t.in_dir, t.project), third);
}

// The time setters open a transaction of their own (a write needs one) and
// ask access control nothing: they work on versions that grant no mode.
TEST_F(BsmTest, TimeSettersWriteInTheirOwnTransactionAndCheckNoAccess) {
    Tree t = tree("t");
    // set_and_get stores three times one second apart and returns their sum after reading them
    // back, or 0 as soon as one setter refuses.
    load_taqen("times", R"(module times;
public function integer set_and_get(integer site, integer project, integer when) {
    bindsite s = site as bindsite;
    compver p = project as compver;
    if (!s.set_bind_time(p, when as time) || !s.set_sync_time(p, (when + 1) as time) ||
        !s.set_wa_time(p, (when + 2) as time)) {
        return 0;
    }
    return (s.get_bind_time(p) as integer) + (s.get_sync_time(p) as integer) +
           (s.get_wa_time(p) as integer);
}
)");
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(acs_init_access({{"closed", 0x100}}, {}));
    {
        MgrsTx tx;
        // The tree was built with the checks off. Only now do its versions get the mode that would
        // forbid a checked change.
        for (CVID cv : {t.project, t.dir, t.file})
            ASSERT_TRUE(dbcv_set_status(cv, std::to_string(0x100)));
        ASSERT_TRUE(tx.commit());
    }
    Rfc_set_perm_user("alice");
    Rfc_set_perm_role("dev");
    acs_enable(true);
    acs_uncache();
    // Confirms that no transaction is open around the call, so the setters cannot be borrowing one
    // from the test.
    ASSERT_FALSE(mgrs_in_tx());
    std::int32_t sum = 0;
    bool ok = interp_callf(
        &sum, BT_INTEGER, "times", "set_and_get",
        {static_cast<std::int32_t>(t.in_dir), static_cast<std::int32_t>(t.project), 1000000});
    // Switched off and the user reset before the assertions, because a fatal one would leave the
    // test with the checks still on.
    acs_enable(false);
    Rfc_set_perm_user("");
    Rfc_set_perm_role("");
    ASSERT_TRUE(ok) << emi_gettop(0);
    // 1000000 + 1000001 + 1000002 = 3000003.
    EXPECT_EQ(sum, 3000003);
    EXPECT_FALSE(mgrs_in_tx());
    // Stored, not only cached.
    dbs_uncache();
    EXPECT_EQ(dbbs_get_wa_time(t.in_dir, t.project), 1000002);
    // A site without a binding in the project has no times to set.
    BSID loose = site(t.file, "sub/mcomp/none");
    ok = interp_callf(&sum, BT_INTEGER, "times", "set_and_get",
                      {static_cast<std::int32_t>(loose), static_cast<std::int32_t>(t.project), 7});
    ASSERT_TRUE(ok) << emi_gettop(0);
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(top(), 7808);
}

// A text with a zero byte inside is refused by every operation, not
// stored cut at the zero; a site that cannot be stored fails the call.
TEST_F(BsmTest, ZeroBytesAndFailedCreationsFailTheCall) {
    CVID owner = make("zb");
    // Small wrappers that reach the bindsite operations from Taqen code. Each returns 0 when the
    // operation answers false, which differs from a call that fails outright.
    load_taqen("zero", R"(module zero;
public function integer tagged(integer owner, string tag) {
    bindsite s;
    bindsite none = 0 as bindsite;
    if (!s.create(tag, owner as compver, 123 as compver, "sub/mcomp/x", none)) { return 0; }
    return s as integer;
}
public function integer previous_of(integer site) {
    bindsite s = site as bindsite;
    if (!s.previous()) { return 0; }
    return s as integer;
}
public function integer last_of(integer owner) {
    bindsite s = 0 as bindsite;
    if (!s.last(owner as compver)) { return 0; }
    return s as integer;
}
)");
    if (HasFatalFailure() || IsSkipped()) return;
    std::int32_t id = -5;
    MtxScope mtx(MTX_OPEN());
    DVAL tag{};
    // The length is given explicitly, since a plain literal would end at the zero byte and pass
    // only "a".
    ASSERT_TRUE(dstr_new_value(mtx.id(), &tag, std::string_view("a\0b", 3)));
    TQCARGS* args = interp_args_create(mtx.id());
    ASSERT_NE(args, nullptr);
    interp_args_add_int(args, owner);
    interp_args_add_dval(args, &tag);
    DVAL result{};
    // Called through an argument list because the tag must go in as a ready value, with its zero
    // byte intact.
    EXPECT_FALSE(
        interp_call(mtx.id(), exec_get_objset(), -1, "zero", "tagged", args, true, &result));
    interp_args_destroy(args);
    bool said = false;
    // The message need not be on top, as others may lie above it, so the whole stack is searched
    // and emptied on the way.
    for (; !emi_empty(0); emi_pop(0)) said = said || emi_top(0) == MSG_CVM_ZERO_BYTE;
    EXPECT_TRUE(said);
    EXPECT_TRUE(cvm_binding_sites(owner).value_or(IdList{1}).empty());
    // The database refuses the new site: the call fails, it answers no -1.
    sqlrt_inject({.sqlcode = -271, .match = "insert into bsite"});
    EXPECT_FALSE(
        interp_callf(&id, BT_INTEGER, "zero", "tagged", {static_cast<std::int32_t>(owner), "t"}));
    sqlrt_clear_injections();
    emi_clear(0);
    // So do the order's queries.
    ASSERT_TRUE(
        interp_callf(&id, BT_INTEGER, "zero", "tagged", {static_cast<std::int32_t>(owner), "one"}));
    const BSID first = id;
    ASSERT_TRUE(
        interp_callf(&id, BT_INTEGER, "zero", "tagged", {static_cast<std::int32_t>(owner), "two"}));
    const BSID second = id;
    ASSERT_TRUE(
        interp_callf(&id, BT_INTEGER, "zero", "previous_of", {static_cast<std::int32_t>(second)}));
    // Both sites were created without a next site, so they stand in creation order: first comes
    // before second, and second is the last.
    EXPECT_EQ(id, first);
    ASSERT_TRUE(
        interp_callf(&id, BT_INTEGER, "zero", "last_of", {static_cast<std::int32_t>(owner)}));
    EXPECT_EQ(id, second);
    // Without this the order could be answered from the cache, and the injected error would not be
    // reached.
    dbs_uncache();
    // The count of 2 covers the two calls that follow. A failed query must fail the call, not
    // return 0 as if there were no such site.
    sqlrt_inject({.sqlcode = -243, .match = "has_next_bs", .count = 2});
    EXPECT_FALSE(
        interp_callf(&id, BT_INTEGER, "zero", "previous_of", {static_cast<std::int32_t>(second)}));
    EXPECT_FALSE(
        interp_callf(&id, BT_INTEGER, "zero", "last_of", {static_cast<std::int32_t>(owner)}));
    sqlrt_clear_injections();
    emi_clear(0);
}

// ---- the member listing -------------------------------------------------------------

TEST(BsmKeywords, Templates) {
    // Keywords are set globally and not in a fixture, so the cases below rely on these three
    // values.
    bsm_set_keyword("cv_name", "main");
    bsm_set_keyword("cv_version", "2");
    bsm_set_keyword("empty", "");
    struct Case {
        const char* text;
        const char* expanded;
    };
    // A keyword's name ends at the first character that cannot belong to it, as in "%never_set.x".
    // Braces are needed when such a character follows directly: "%{cv_name}x" gives "mainx". A
    // doubled percent sign stands for one, a lone one is dropped, and unset and empty keywords
    // both expand to nothing.
    const Case cases[] = {
        {"%cv_name%%", "main%"},
        {"%{cv_version}.c", "2.c"},
        {"%never_set.x", ".x"},
        {"%{cv_name}x", "mainx"},
        {"a%", "a"},
        {"%-b", "-b"},
        {"%empty/%cv_name", "/main"},
    };
    for (const auto& c : cases) EXPECT_EQ(bsm_expand_template(c.text), c.expanded) << c.text;
}

TEST(BsmKeywords, HashShiftsEvenWords) {
    // "abcd" is one even word shifted by one; "abcdefgh" adds an odd one.
    const std::uint32_t abcd = 0x64636261u;
    // The words are read with the first character in the lowest byte, so "a", 0x61, ends the
    // constant for "abcd".
    const std::uint32_t efgh = 0x68676665u;
    EXPECT_EQ(bsm_keyword_hash("abcd"), abcd << 1);
    EXPECT_EQ(bsm_keyword_hash("abcdefgh"), (abcd << 1) ^ efgh);
    // The rest "xy" is shorter than a word and is filled with zero bytes to 0x7978. It stands in
    // an odd place, so it is not shifted: 0xC8C6C4C2 ^ 0x7978 = 0xC8C6BDBA.
    EXPECT_EQ(bsm_keyword_hash("abcdxy"), (abcd << 1) ^ 0x7978u);
}

TEST_F(BsmTest, MemberListing) {
    Tree t = tree("f");
    CVID dot = make("..");
    BSID in_dir = site(t.dir, "sub/mcomp/dots");
    ASSERT_TRUE(bsm_bind(in_dir, t.project, dot)) << emi_gettop(0);
    // Rules come in pairs: a version type with an attribute name, then the template that gives the
    // path for it.
    const std::vector<std::string> paths = {"mcomp:source", "%cv_name"};
    const std::vector<std::string> caches = {"mcomp:source", "c/%cv_modulo_100/%cv_id"};
    auto rec = bsm_project_member_info(t.project, "/cache", {"source"}, caches, paths, false);
    ASSERT_TRUE(rec) << emi_gettop(0);
    // The project, the root directory, the file; ".." gets no record.
    ASSERT_EQ(rec->size(), 3u * 8u) << ::testing::PrintToString(*rec);
    EXPECT_EQ((*rec)[0], std::to_string(t.project));
    EXPECT_EQ((*rec)[8], std::to_string(t.dir));
    EXPECT_EQ((*rec)[10], "df");
    EXPECT_EQ((*rec)[16], std::to_string(t.file));
    EXPECT_EQ((*rec)[18], "df/ff");
    const std::string id = std::to_string(t.file);
    // cv_modulo_100 is expected as the last two digits of the id: a file with id 1234 would go to
    // /cache/c/34/1234.
    EXPECT_EQ((*rec)[19], "/cache/c/" + id.substr(id.size() - 2) + "/" + id);
    auto cachefiles = bsm_project_cachefile_info();
    ASSERT_TRUE(cachefiles);
    EXPECT_TRUE(cachefiles->empty());
}

// A directory cannot be bound below itself. A loop that an older
// database holds goes with the unbind that cuts it off the project, so
// that no listing shows it afterwards.
TEST_F(BsmTest, ADirectoryIsNeverBoundBelowItself) {
    ASSERT_TRUE(
        acs_init_access({{"released", 0x31D}, {"working", 0x161}}, {{"rework", 0x31D, 0x161}}));
    CVID model = model_install();
    ASSERT_GT(model, 0) << emi_gettop(0);
    // Like the fixture's make, but within the model just installed, whose project and dir types
    // this test needs.
    auto make_in = [&](const char* cvtype, const char* name) {
        CVID cv = cvm_dflt_create("sub", cvtype, name, "1", model);
        EXPECT_GT(cv, 0) << emi_gettop(0);
        return cv;
    };
    CVID project = make_in("project", "p");
    CVID d = make_in("dir", "d");
    CVID e = make_in("dir", "e");
    BSID root = site(project, "sub/dir/d");
    BSID in_d = site(d, "sub/dir/e");
    // The descriptors prepare two loops: in_e would put d below e, which already lies below d, and
    // in_d2 would put d directly below itself.
    BSID in_e = site(e, "sub/dir/d");
    BSID in_d2 = site(d, "sub/dir/d");
    ASSERT_TRUE(bsm_bind(root, project, d)) << emi_gettop(0);
    ASSERT_TRUE(bsm_bind(in_d, project, e)) << emi_gettop(0);
    EXPECT_FALSE(bsm_bind(in_e, project, d));
    EXPECT_EQ(top(), 7809);
    EXPECT_FALSE(bsm_bind(in_d2, project, d));
    EXPECT_EQ(top(), 7809);
    EXPECT_EQ(bound(in_e, project), CVID_NULL);
    // The loop as an older database may hold it.
    {
        MgrsTx tx;
        // Written straight to the database layer, because bsm_bind refuses this binding, as shown
        // above.
        ASSERT_TRUE(dbbs_bind(in_e, project, e, d));
        ASSERT_TRUE(tx.commit());
    }
    // Once the root is unbound, d and e still hold each other. Looking only for members without a
    // parent would miss them; what counts is whether the project still reaches them.
    ASSERT_TRUE(bsm_bind(root, project, CVID_NULL)) << emi_gettop(0);
    auto left = dbbs_bindings(project, true);
    ASSERT_TRUE(left);
    // Binding records may remain after the unbind, but none of them may still name a child.
    for (const BindingRecord& b : *left) EXPECT_EQ(b.child, CVID_NULL) << b.bsite;
    const std::vector<std::string> paths = {"dir:source", "%cv_name"};
    auto rec = bsm_project_member_info(project, "/c", {"source"}, {}, paths, true);
    ASSERT_TRUE(rec) << emi_gettop(0);
    // One record, the project's own. It has nine fields here and not eight, because the last
    // argument is true.
    EXPECT_EQ(rec->size(), 9u) << ::testing::PrintToString(*rec);
}

// A descriptor may have fewer than four parts (the missing ones are
// empty), or none; the labels of an empty one are four empty texts.
TEST_F(BsmTest, ShortAndEmptyDescriptors) {
    CVID owner = make("sd");
    BSID two = site(owner, "sub/dir");
    // An empty descriptor is accepted, and it is read back as an empty text and not as a row of
    // slashes.
    BSID none = site(owner, "", 0);
    ASSERT_GT(two, 0);
    ASSERT_GT(none, 0);
    EXPECT_EQ(dbbs_descriptor(two).value_or("?"), "sub/dir");
    EXPECT_EQ(dbbs_descriptor(none).value_or("?"), "");
    auto labels = bsm_labels(none);
    ASSERT_TRUE(labels) << emi_gettop(0);
    EXPECT_EQ(*labels, (std::vector<std::string>{"", "", "", ""}));
    auto parts = bsm_labels(two);
    ASSERT_TRUE(parts) << emi_gettop(0);
    // Reading the labels fills the missing parts up to four, while the stored descriptor stays
    // "sub/dir".
    EXPECT_EQ(*parts, (std::vector<std::string>{"sub", "dir", "", ""}));
}

}  // namespace
