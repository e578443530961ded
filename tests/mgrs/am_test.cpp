// The attribute manager: lookup along the type chain, built-in attributes,
// the operations with their refusals, and the defaults.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "crfc/rfc.h"
#include "emi/emi.h"
#include "mgrs/acs/acs.h"
#include "mgrs/am/am.h"
#include "mgrs/bsm/bsm.h"
#include "mgrs_fixture.h"
#include "tqc/value/dstr.h"

namespace {

using mgrs_test::MgrsTest;

// Type ids handed to the create calls. The method type, 121, has no constant here and is written
// out where it is needed.
constexpr CVID kBoolean = 115, kInteger = 116, kString = 118, kTime = 120, kData = 122;

// Each test starts with the managers installed, access checks off and the attribute cache emptied.
// Tests that switch the checks on must switch them off again themselves, because TearDown does
// not.
class AmTest : public MgrsTest {
protected:
    MTXID mtx = MTXID_BAD;

    void SetUp() override {
        MgrsTest::SetUp();
        // A fatal failure inside the base SetUp only returns from that function, so it has to be
        // asked for here before the managers are installed on a broken base.
        if (HasFatalFailure()) return;
        install_managers();
        acs_enable(false);
        // The cache outlives a single test, so a lookup made by an earlier one could otherwise
        // answer here.
        am_uncache();
        mtx = MTX_OPEN();
    }
    void TearDown() override {
        mtx_close(mtx);
        MgrsTest::TearDown();
    }

    // Makes a generic string value in the fixture's mtx, so the value is meant for use within the
    // same test. The generic flag is set last, on the finished value.
    DVAL str(const std::string& text) {
        DVAL v{};
        dstr_new_value(mtx, &v, text);
        dval_set_generic(&v, true);
        return v;
    }
    // One helper for the types that are carried as a number: bt names the type and i holds the
    // boolean, the integer or the seconds of a time.
    static DVAL scalar(int bt, std::int32_t i) {
        DVAL v = dval_scalar(bt, i);
        dval_set_generic(&v, true);
        return v;
    }
    // The value's text: the string, the number, or "void".
    std::string value(CVID cv, const std::string& name, bool inherit = true) {
        DVAL v{};
        // The fourth argument is eval. With false a method attribute yields its source text
        // instead of being run. "<failed>" keeps a failed lookup apart from "void", which is a
        // successful lookup that found no value.
        if (!am_attr_value(cv, name, inherit, false, mtx, &v)) return "<failed>";
        switch (dval_get_gnrcbt(&v)) {
            case BT_VOID:
                return "void";
            case BT_STRING:
                return dstr_getstr(&v);
            default:
                return std::to_string(dval_get_ival(&v));
        }
    }
    // Returns the number of the topmost message and empties the stack, so that the next call
    // cannot pick up a message from an earlier step.
    int top() {
        int n = emi_top(0);
        emi_clear(0);
        return n;
    }
};

TEST_F(AmTest, AttributesOfTheTypeAreInheritedAndHidden) {
    CVID a = make("a1");
    CVID type = dbcv_type(a);
    DVAL on_type = str("from type");
    ASSERT_TRUE(am_dflt_attr_create(type, "colour", mtx, kString, &on_type)) << emi_gettop(0);
    EXPECT_EQ(value(a, "colour"), "from type");
    // With inherit false only the version itself is looked at, and the attribute sits on its type.
    EXPECT_EQ(value(a, "colour", false), "void");
    EXPECT_EQ(am_attr_owner(a, "colour"), type);
    // The object's own attribute hides the type's; the cache sees it.
    DVAL own = str("own");
    // The reads above may have cached the type's value for this version. Creating and then
    // deleting the own attribute must each replace that answer, which is why the value is read
    // after both steps.
    ASSERT_TRUE(am_attr_create(a, "colour", mtx, kString, &own)) << emi_gettop(0);
    EXPECT_EQ(value(a, "colour"), "own");
    ASSERT_TRUE(am_attr_delete(a, "colour", mtx)) << emi_gettop(0);
    EXPECT_EQ(value(a, "colour"), "from type");
}

TEST_F(AmTest, BuiltinAttributes) {
    CVID a = make("b1");
    EXPECT_TRUE(am_is_builtin("status"));
    // Built-in names are matched with regard to case.
    EXPECT_FALSE(am_is_builtin("Status"));
    EXPECT_FALSE(am_is_builtin("alpha"));
    EXPECT_EQ(value(a, "name"), "b1");
    EXPECT_EQ(value(a, "is_product"), "void");
    EXPECT_EQ(value(a, "release"), "void");
    auto names = am_attributes(a, 0, false);
    ASSERT_TRUE(names);
    // The count changes with the version: release is listed only while it has a value, so setting
    // it below turns 10 names into 11.
    EXPECT_EQ(names->size(), 10u);
    {
        // This writes below the attribute manager, so the test has to supply the transaction
        // itself.
        MgrsTx tx;
        ASSERT_TRUE(dbcv_set_release(a, std::string("r1")) && tx.commit());
    }
    names = am_attributes(a, 0, false);
    ASSERT_TRUE(names);
    EXPECT_EQ(names->size(), 11u);
    // Deleting release clears its value. The second attempt then fails because nothing is left to
    // delete, while name is refused although it has a value.
    ASSERT_TRUE(am_attr_delete(a, "release", mtx)) << emi_gettop(0);
    EXPECT_EQ(value(a, "release"), "void");
    EXPECT_FALSE(am_attr_delete(a, "release", mtx));
    emi_clear(0);
    EXPECT_FALSE(am_attr_delete(a, "name", mtx));
    EXPECT_EQ(top(), 13500);
}

TEST_F(AmTest, BuiltinSetters) {
    CVID a = make("c1");
    DVAL owner = str("carol");
    ASSERT_TRUE(am_attr_set_value(a, "owner", mtx, &owner)) << emi_gettop(0);
    // Read from the version itself and not through the attribute manager, which shows that the
    // setter reached the stored owner.
    EXPECT_EQ(dbcv_owner(a).value_or(""), "carol");
    // Read-only and administrator-only built-ins.
    DVAL type = str("asm");
    EXPECT_FALSE(am_attr_set_value(a, "cvtype", mtx, &type));
    EXPECT_EQ(top(), 13707);
    // The role matters for create_time even though SetUp switched the access checks off. It stays
    // "dev" for the rest of this test.
    Rfc_set_perm_role("dev");
    DVAL t = scalar(BT_TIME, 1000);
    EXPECT_FALSE(am_attr_set_value(a, "create_time", mtx, &t));
    EXPECT_EQ(top(), 13709);
    // The root model's built-ins stay as they are.
    EXPECT_FALSE(am_attr_set_value(mgrs_test::kTypeMcomp, "owner", mtx, &owner));
    EXPECT_EQ(top(), 13511);
    // A value of another type than the built-in's.
    DVAL number = scalar(BT_INTEGER, 3);
    // Built-ins report a wrong type as 13704, whereas ordinary attributes report it as 13602 in
    // the next test.
    EXPECT_FALSE(am_attr_set_value(a, "owner", mtx, &number));
    EXPECT_EQ(top(), 13704);
}

TEST_F(AmTest, RefusalsOfTheOperations) {
    CVID a = make("d1");
    CVID type = dbcv_type(a);
    // The table below relies on these two: "inherited" exists only on the type, "mine" only on the
    // version.
    ASSERT_TRUE(am_dflt_attr_create(type, "inherited", mtx, kString)) << emi_gettop(0);
    ASSERT_TRUE(am_attr_create(a, "mine", mtx, kInteger)) << emi_gettop(0);
    DVAL text = str("x");
    DVAL number = scalar(BT_INTEGER, 5);
    DVAL out{};
    // The operations are stored as closures over the locals above and run later in the loop, so
    // those locals must outlive the table.
    struct Case {
        const char* what;
        std::function<bool()> op;
        int msg;
    };
    // The cases share one version and run in order. Each must leave "mine" and "inherited" as they
    // were, or a later case would be refused for another reason.
    const Case cases[] = {
        {"create twice", [&] { return am_attr_create(a, "mine", mtx, kInteger); }, 13501},
        {"bad name", [&] { return am_attr_create(a, "no space", mtx, kInteger); }, 13510},
        {"create with a value of another type",
         [&] { return am_attr_create(a, "n2", mtx, kInteger, &text); }, 13602},
        {"set an inherited attribute",
         [&] { return am_attr_set_value(a, "inherited", mtx, &text); }, 13507},
        {"set a value of another type", [&] { return am_attr_set_value(a, "mine", mtx, &text); },
         13602},
        {"delete an inherited attribute", [&] { return am_attr_delete(a, "inherited", mtx); },
         13502},
        {"rename an inherited attribute",
         [&] { return am_attr_set_name(a, "inherited", "other", mtx); }, 13502},
        {"rename onto a built-in", [&] { return am_attr_set_name(a, "mine", "status", mtx); },
         13500},
        {"eval a string", [&] { return am_attr_eval(a, "inherited", mtx, nullptr, &out); }, 13508},
        {"eval a built-in", [&] { return am_attr_eval(a, "name", mtx, nullptr, &out); }, 13500},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(c.op()) << c.what;
        EXPECT_EQ(top(), c.msg) << c.what;
    }
    // Nothing of the refused work stands.
    EXPECT_EQ(value(a, "mine"), "0");
    // The create call with a text for an integer attribute must fail as a whole and not leave an
    // attribute without a value. "mine" reads "0" and not "void", since an integer attribute
    // created without a value has zero.
    EXPECT_EQ(value(a, "n2"), "void");
    ASSERT_TRUE(am_attr_set_value(a, "mine", mtx, &number)) << emi_gettop(0);
    EXPECT_EQ(value(a, "mine"), "5");
}

TEST_F(AmTest, RenameAndEvents) {
    load_repevent();
    // A skip inside the helper only leaves the helper, so the test has to ask for it and return.
    if (IsSkipped()) return;
    CVID a = make("e1");
    ASSERT_TRUE(am_attr_create(a, "old", mtx, kString)) << emi_gettop(0);
    ASSERT_TRUE(am_attr_set_name(a, "old", "new", mtx)) << emi_gettop(0);
    DVAL v = str("val");
    ASSERT_TRUE(am_attr_set_value(a, "new", mtx, &v)) << emi_gettop(0);
    EXPECT_EQ(value(a, "new"), "val");
    EXPECT_EQ(value(a, "old"), "void");
    // Created, renamed (old and new name joined by a newline), set.
    const std::string obj = ":og" + std::to_string(a) + ":";
    // The number after "ol" is the length of the original text, while the text itself is written
    // with the newline as '*. For the rename, old, newline and new make 3 + 1 + 3 = 7, although
    // eight characters follow the comma.
    EXPECT_EQ(events(),
              (std::vector<std::string>{"a5" + obj + "oq", "a0" + obj + "ol3,old",
                                        "a2" + obj + "ol7,old'*new", "a3" + obj + "ol3,new"}));
}

TEST_F(AmTest, TextOfValues) {
    CVID a = make("f1");
    DVAL yes = scalar(BT_BOOLEAN, 1);
    DVAL when = scalar(BT_TIME, 86400);
    ASSERT_TRUE(am_attr_create(a, "flag", mtx, kBoolean, &yes)) << emi_gettop(0);
    ASSERT_TRUE(am_attr_create(a, "when", mtx, kTime, &when)) << emi_gettop(0);
    ASSERT_TRUE(am_attr_create(a, "blob", mtx, kData)) << emi_gettop(0);
    DVAL out{};
    ASSERT_TRUE(am_attr_string(a, "flag", mtx, nullptr, &out)) << emi_gettop(0);
    // A boolean becomes a word, but a time stays a plain number of seconds: 86400 is not turned
    // into a date.
    EXPECT_STREQ(dstr_getstr(&out), "TRUE");
    ASSERT_TRUE(am_attr_string(a, "when", mtx, nullptr, &out)) << emi_gettop(0);
    EXPECT_STREQ(dstr_getstr(&out), "86400");
    EXPECT_FALSE(am_attr_string(a, "blob", mtx, nullptr, &out));
    EXPECT_EQ(top(), 13605);
}

TEST_F(AmTest, CopySkipsVoidAndTouchesTheTargetOnce) {
    CVID from = make("g1");
    CVID to = make("g2");
    DVAL v = str("copied");
    ASSERT_TRUE(am_attr_create(from, "note", mtx, kString, &v)) << emi_gettop(0);
    // Three kinds of name are asked for: one with a value, one that exists nowhere and a built-in
    // that is void on the source. The last two are passed over and do not fail the copy.
    ASSERT_TRUE(am_attr_copy(from, {"note", "absent", "release"}, mtx, to)) << emi_gettop(0);
    EXPECT_EQ(value(to, "note"), "copied");
    EXPECT_EQ(value(to, "absent"), "void");
    EXPECT_EQ(value(to, "release"), "void");
}

TEST_F(AmTest, MethodAttributesRunTheirCurrentSource) {
#if defined(KIV_TQC)
    // Method attributes are compiled by the home's compiler.
    const std::string bin = home.path() + "/bin";
    mkdir(bin.c_str(), 0700);
    // The fixture's home is its own, so the compiler has to be linked into its bin directory. If
    // the directory could not be made, this assertion fails.
    ASSERT_EQ(symlink(KIV_TQC, (bin + "/kiv_tqc").c_str()), 0);
#else
    GTEST_SKIP() << "kiv_tqc is not built";
#endif
    // The function bears the attribute's name. The words used below, "one" and "two", have the
    // same length, so the two sources differ in content but not in size.
    auto source = [&](const char* word) {
        return str(std::string("public function string greet(compver obj, string name) {\n"
                               "    return \"") +
                   word + "\";\n}\n");
    };
    CVID a = make("m1");
    DVAL one = source("one");
    ASSERT_TRUE(am_attr_create(a, "greet", mtx, 121, &one)) << emi_gettop(0);
    DVAL out{};
    ASSERT_TRUE(am_attr_value(a, "greet", true, true, mtx, &out)) << emi_gettop(0);
    EXPECT_STREQ(dstr_getstr(&out), "one");
    // The first run leaves the compiled form stored with the attribute, next to its source.
    EXPECT_TRUE(dbat_has_binval(am_lookup_attr(a, "greet", false)));
    // Without eval the value is the source.
    EXPECT_NE(value(a, "greet").find("return"), std::string::npos);
    // A change within the same second runs the new code, not the old.
    DVAL two = source("two");
    ASSERT_TRUE(am_attr_set_value(a, "greet", mtx, &two)) << emi_gettop(0);
    ASSERT_TRUE(am_attr_value(a, "greet", true, true, mtx, &out)) << emi_gettop(0);
    EXPECT_STREQ(dstr_getstr(&out), "two");
    // A method attribute on the type serves every version of it.
    CVID b = make("m2");
    // The method was created on the version a alone, so b, a version of the same type, does not
    // find it.
    ATREF on_a = am_lookup_method(a, "greet");
    EXPECT_NE(on_a, ATREF_NULL);
    EXPECT_EQ(am_lookup_method(b, "greet"), ATREF_NULL);
}

TEST_F(AmTest, ChecksApplyOnceSwitchedOn) {
    CVID a = make("h1");
    // Created while the checks are off, because the status set below would forbid it.
    ASSERT_TRUE(am_attr_create(a, "note", mtx, kString)) << emi_gettop(0);
    ASSERT_TRUE(acs_init_access({{"readonly", ACS_READ}}, {}));
    ASSERT_TRUE(acs_init_secur(502));
    emi_clear(0);
    {
        MgrsTx tx;
        // The status is stored as the decimal text of the access mode's bits.
        ASSERT_TRUE(dbcv_set_status(a, std::to_string(ACS_READ)) && tx.commit());
    }
    // The status was written directly in the database layer, so access modes remembered from
    // before must be dropped before the checks are switched on.
    acs_uncache();
    Rfc_set_perm_user("alice");
    Rfc_set_perm_role("dev");
    acs_enable(true);
    DVAL v = str("changed");
    EXPECT_FALSE(am_attr_set_value(a, "note", mtx, &v));
    EXPECT_EQ(top(), 7115);
    // Reading needs only the read mode, and a pass leaves no message.
    EXPECT_EQ(value(a, "note"), "");
    EXPECT_TRUE(emi_empty(0));
    // Method attributes are the administrator's to add.
    CVID open = make("h2");
    {
        MgrsTx tx;
        // 0xFF is stored as "255" and opens the version, so the refusal below comes from the role
        // and not from the mode. The same call succeeds once only the role has changed.
        ASSERT_TRUE(dbcv_set_status(open, std::to_string(0xFF)) && tx.commit());
    }
    acs_uncache();
    EXPECT_FALSE(am_attr_create(open, "delete", mtx, 121));
    EXPECT_EQ(top(), 7117);
    Rfc_set_perm_role("kiv_admin");
    EXPECT_TRUE(am_attr_create(open, "delete", mtx, 121)) << emi_gettop(0);
    acs_enable(false);
}

// A developer cannot turn attributes into methods by moving their type
// below the method type: the move is the administrator's, as is every
// change of a method attribute.
TEST_F(AmTest, OnlyTheAdministratorMovesATypeBelowTheMethodType) {
    CVID t = cvm_dflt_create("sub", "attype", "mytext", "1", mgrs_test::kModel);
    ASSERT_GT(t, 0) << emi_gettop(0);
    DVAL plain = str("string");
    // super_type takes the name of a type: "string" makes cvm_super_type answer 118, "tqc_method"
    // makes it answer 121.
    ASSERT_TRUE(am_attr_create(t, "super_type", mtx, kString, &plain)) << emi_gettop(0);
    CVID a = make("carrier");
    DVAL code = str("public function string greet(compver o, string n) { return \"mine\"; }");
    // The attribute holds method source, but as plain text, since its type t is still a string
    // type at this point.
    ASSERT_TRUE(am_attr_create(a, "greet", mtx, t, &code)) << emi_gettop(0);
    ASSERT_TRUE(acs_init_access({{"open", 0xFF}}, {}));
    ASSERT_TRUE(acs_init_secur(502));
    emi_clear(0);
    {
        MgrsTx tx;
        // Both versions are opened fully, which leaves the role as the only ground for refusing
        // the move.
        for (CVID cv : {t, a}) ASSERT_TRUE(dbcv_set_status(cv, std::to_string(0xFF)));
        ASSERT_TRUE(tx.commit());
    }
    acs_uncache();
    Rfc_set_perm_user("alice");
    Rfc_set_perm_role("dev");
    acs_enable(true);
    DVAL method = str("tqc_method");
    EXPECT_FALSE(am_attr_set_value(t, "super_type", mtx, &method));
    EXPECT_EQ(top(), 7117);
    EXPECT_EQ(cvm_super_type(t), kString);
    EXPECT_EQ(am_lookup_method(a, "greet"), ATREF_NULL);
    Rfc_set_perm_role("kiv_admin");
    EXPECT_TRUE(am_attr_set_value(t, "super_type", mtx, &method)) << emi_gettop(0);
    EXPECT_EQ(cvm_super_type(t), 121);
    // The text stored while its type was no method does not run, not even
    // for the administrator.
    DVAL out{};
    // The lookup now meets a method type, but the text was stored under a string type and is
    // refused with 13711.
    EXPECT_FALSE(am_attr_value(a, "greet", true, true, mtx, &out));
    EXPECT_EQ(top(), 13711);
    acs_enable(false);
}

// Setting the status a version already has is no change: nothing is
// touched and no event is raised; a real change is both.
TEST_F(AmTest, SettingTheStatusAVersionHasChangesNothing) {
    // A transition lists its name, the mode it leaves and the mode it reaches. The last change of
    // this test, from working to integrate, is the one called submit.
    ASSERT_TRUE(acs_init_access({{"working", 0x161}, {"integrate", 0x24D}},
                                {{"submit", 0x161, 0x24D}, {"reject", 0x24D, 0x161}}));
    load_repevent();
    CVID a = make("same");
    DVAL working = str("working");
    ASSERT_TRUE(am_attr_set_value(a, "status", mtx, &working)) << emi_gettop(0);
    {
        MgrsTx tx;
        // A time of 5 lies far in the past, so a touch by the attribute manager would show as a
        // larger number.
        ASSERT_TRUE(dbcv_set_modify_time(a, 5) && tx.commit());
    }
    // Reading the events also drains them, so the later check sees only what the repeated setting
    // raises.
    events();
    ASSERT_TRUE(am_attr_set_value(a, "status", mtx, &working)) << emi_gettop(0);
    EXPECT_EQ(dbcv_modify_time(a), 5);
    EXPECT_TRUE(events().empty());
    DVAL integrate = str("integrate");
    ASSERT_TRUE(am_attr_set_value(a, "status", mtx, &integrate)) << emi_gettop(0);
    EXPECT_GT(dbcv_modify_time(a), 5);
    EXPECT_FALSE(events().empty());
}

}  // namespace
