// Access control: statuses and transitions, the access check, roles, the
// security rules and the audit, over the real attribute manager.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crfc/rfc.h"
#include "emi/emi.h"
#include "mgrs/acs/acs.h"
#include "mgrs/acs/acs_rules.h"
#include "mgrs/am/am.h"
#include "mgrs/bsm/bsm.h"
#include "mgrs_fixture.h"
#include "testkit.h"
#include "tqc/value/dstr.h"

namespace {

using mgrs_test::MgrsTest;

// Message numbers on the stack, newest first, and the stack emptied.
std::vector<int> drain() {
    // emi_pop gives 0 once the stack is empty, which ends the loop. Tests compare the whole
    // vector, so a message too many fails them as much as a missing one.
    std::vector<int> out;
    while (int n = emi_pop(0)) out.push_back(n);
    return out;
}

// Gives each test the three statuses and three transitions below, with the checks off and alice as
// a caller without a role. Most tests then call secure() to load roles and rules, choose a role,
// make versions and ask for a decision.
class AcsTest : public MgrsTest {
protected:
    void SetUp() override {
        MgrsTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be asked
        // for here before the managers are used.
        if (HasFatalFailure()) return;
        install_managers();
        acs_enable(false);
        // working: read|write|bind|derive|private; integrate: read|bind|static;
        // released: read|bind|derive|static.
        ASSERT_TRUE(acs_init_access(
            {{"working", 0x12F}, {"integrate", 0x215}, {"released", 0x31D}},
            {{"promote", 0x12F, 0x215}, {"release", 0x215, 0x31D}, {"reopen", 0x215, 0x12F}}));
        // Versions belong to bob unless a test says otherwise, so alice gets nothing as an owner
        // by accident.
        Rfc_set_perm_user("alice");
        Rfc_set_perm_role("");
    }
    void TearDown() override {
        acs_enable(false);
        MgrsTest::TearDown();
    }

    // A version with a status code and owner.
    CVID version(const std::string& name, int status, const std::string& owner = "bob",
                 const std::string& cvtype = "mcomp") {
        // The status is stored as decimal text, 0x215 as "533". It is written straight to the
        // database, past acs_set_status and its transition check, so acs_uncache must follow or a
        // status remembered earlier could still be used.
        CVID cv = make(name, cvtype);
        MgrsTx tx;
        EXPECT_TRUE(dbcv_set_status(cv, std::to_string(status)));
        EXPECT_TRUE(dbcv_set_owner(cv, owner));
        EXPECT_TRUE(tx.commit());
        acs_uncache();
        return cv;
    }

    // A string attribute of the administration version 502.
    void admin_text(const std::string& name, const std::string& text) {
        // The value is built in this scope's mtx and lives until the scope closes it, so it has to
        // be stored before the function returns.
        AmScope scope;
        DVAL v{};
        ASSERT_TRUE(dstr_new_value(scope.mtx, &v, text));
        dval_set_generic(&v, true);
        if (am_attr_exists(502, name, false))
            ASSERT_TRUE(am_dflt_attr_set_value(502, name, scope.mtx, &v)) << emi_gettop(0);
        else
            ASSERT_TRUE(am_dflt_attr_create(502, name, scope.mtx, 119, &v)) << emi_gettop(0);
    }

    // Reads the roles and rules of 502 and switches the checks on.
    void secure(const std::string& roles, const std::string& root) {
        // The attributes must be written before acs_init_secur reads them, and the checks go on
        // last. An empty root writes no security_root at all, while empty roles still write an
        // empty role_definitions. A failed assertion leaves only this helper, not the test that
        // called it.
        admin_text("role_definitions", roles);
        if (!root.empty()) admin_text("security_root", root);
        ASSERT_TRUE(acs_init_secur(502)) << emi_gettop(0);
        acs_enable(true);
    }

    // Closes its mtx on every way out, also when an assertion returns early. Values made in it
    // must not be used afterwards.
    struct AmScope {
        MTXID mtx = MTX_OPEN();
        ~AmScope() { mtx_close(mtx); }
    };
};

// A code without a name is shown as four hexadecimal digits: 225 is 0xE1, hence 0x00E1. Names are
// matched with their case, and an unknown name or a null version gives -1.
TEST_F(AcsTest, StatusNamesAndCodes) {
    EXPECT_EQ(acs_int_to_status(0), "");
    EXPECT_EQ(acs_int_to_status(0x215), "integrate");
    EXPECT_EQ(acs_int_to_status(225), "0x00E1");
    EXPECT_EQ(acs_status_to_int("released"), 0x31D);
    EXPECT_EQ(acs_status_to_int("Released"), -1);
    CVID cv = version("s1", 0x215);
    EXPECT_EQ(acs_cv_status_name(cv), "integrate");
    EXPECT_EQ(acs_cv_status(CVID_NULL), -1);
}

TEST_F(AcsTest, AccessPassesWhileSwitchedOff) {
    // Status 0 grants no mode, yet all of 0xFF passes and no message is left: the switch alone
    // decides here.
    CVID cv = version("a0", 0);
    EXPECT_TRUE(acs_chk_access(cv, 0xFF));
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(AcsTest, AccessNamesEveryMissingModeLowestFirst) {
    secure("dev PRIVILEGE_TRADITIONAL_DEVELOPER\n", "");
    Rfc_set_perm_role("dev");
    CVID cv = version("a1", 3);  // read and write
    EXPECT_TRUE(acs_chk_access(cv, ACS_READ | ACS_WRITE));
    EXPECT_FALSE(acs_chk_access(cv, ACS_BIND | ACS_DERIVE));
    // One message for each missing mode: status 3 has neither bind (4) nor derive (8), so there
    // are two.
    EXPECT_EQ(drain(), (std::vector<int>{7115, 7115}));
    EXPECT_FALSE(acs_chk_access(cv, ACS_BIND));
    auto text = emi_gettop(0);
    EXPECT_NE(text.find("'bind'"), std::string::npos) << text;
    drain();
}

TEST_F(AcsTest, PrivateStatusGivesTheOwnerEveryMode) {
    secure("dev PRIVILEGE_TRADITIONAL_DEVELOPER\n", "");
    Rfc_set_perm_role("dev");
    // Both versions list only read. The private bit adds write for alice, who owns the first, and
    // leaves her with read on bob's.
    CVID mine = version("p1", ACS_READ | ACS_PRIVATE, "alice");
    CVID theirs = version("p2", ACS_READ | ACS_PRIVATE, "bob");
    EXPECT_TRUE(acs_chk_access(mine, ACS_WRITE));
    EXPECT_FALSE(acs_chk_access(theirs, ACS_WRITE));
    EXPECT_TRUE(acs_chk_access(theirs, ACS_READ));
    drain();
}

TEST_F(AcsTest, PrivilegesComeFromTheSessionRoleNotTheRequest) {
    secure("dev PRIVILEGE_TRADITIONAL_DEVELOPER\n", "");
    Rfc_set_perm_role("dev");
    // A request header that claims every privilege changes nothing.
    Rfc_set_active_privilege(-1);
    CVID cv = version("r1", ACS_READ);
    EXPECT_FALSE(acs_chk_access(cv, ACS_WRITE));
    drain();
    // No definition names kiv_admin here; the role exists all the same and passes the status
    // check.
    Rfc_set_perm_role("kiv_admin");
    EXPECT_TRUE(acs_chk_access(cv, ACS_WRITE));
}

TEST_F(AcsTest, RoleDefinitions) {
    // The equals sign is optional, semicolons separate privileges, a line may be a comment, and a
    // star stands for every privilege.
    secure(
        "dev = PRIVILEGE_TRADITIONAL_DEVELOPER ; PRIVILEGE_TRADITIONAL_TESTER\n"
        "  # a comment\n"
        "kiv_admin PRIVILEGE_TRADITIONAL_TESTER\n"
        "odd PRIVILEGE_NO_SUCH\n"
        "all *\n",
        "");
    // The developer's bit 0x1 and the tester's 0x10 give 0x11. For kiv_admin the listed 0x10 is
    // added to the 0x2000 that the role has anyway, so a definition cannot take that away.
    EXPECT_EQ(acs_privileges_by_role("dev"), 0x11);
    EXPECT_EQ(acs_privileges_by_role("kiv_admin"), 0x2010);
    EXPECT_EQ(acs_privileges_by_role("odd"), 0);
    EXPECT_EQ(acs_privileges_by_role("all"), PRIV_ALL);
    EXPECT_EQ(acs_privileges_by_role("nobody"), 0);
    // One message only, for the unknown privilege of "odd". That role ends up with no privileges,
    // as does the undefined "nobody", which is not reported.
    EXPECT_EQ(drain(), (std::vector<int>{7122}));
}

TEST_F(AcsTest, MissingRoleDefinitionsStillMakeTheAdministratorRole) {
    // Called directly, since secure() would write role_definitions first. The missing attribute
    // leaves messages but does not make the call fail.
    ASSERT_TRUE(acs_init_secur(502));
    auto msgs = drain();
    EXPECT_EQ(msgs, (std::vector<int>{MSG_ACS_PRIV_INIT, MSG_ACS_NO_ATTR}));
    EXPECT_EQ(acs_privileges_by_role("kiv_admin"), PRIV_ADMIN);
}

TEST_F(AcsTest, Transitions) {
    // The checks are off in this test, so the answers come from the transition table, not from
    // roles or rules.
    CVID cv = version("t1", 0x12F);
    EXPECT_TRUE(acs_chk_tran(cv, "integrate"));
    EXPECT_FALSE(acs_chk_tran(cv, "working"));  // to itself: not listed
    EXPECT_FALSE(acs_chk_tran(cv, "gone"));
    // Newest first: 7104 is for the unknown status "gone", 7105 for the change that no transition
    // lists.
    EXPECT_EQ(drain(), (std::vector<int>{7104, 7105}));
    CVID fresh = version("t2", ACS_STATUS_NONE);
    EXPECT_TRUE(acs_chk_tran(fresh, "working"));
    auto legal = acs_legal_states(version("t3", 0x215));
    ASSERT_TRUE(legal);
    // Two transitions leave integrate: release, and reopen back to working.
    EXPECT_EQ(*legal, (std::vector<std::string>{"released", "working"}));
}

TEST_F(AcsTest, StaticStatusNeedsAStaticModel) {
    secure("dev PRIVILEGE_TRADITIONAL_DEVELOPER\n", "");
    Rfc_set_perm_role("dev");
    CVID cv = version("m1", 0x12F, "alice");
    {
        MgrsTx tx;
        // Status 3 lacks the static bit 0x10 that integrate (0x215) has, so the model holds the
        // version back.
        ASSERT_TRUE(dbcv_set_status(mgrs_test::kModel, "3") && tx.commit());
    }
    EXPECT_FALSE(acs_chk_tran(cv, "integrate"));
    EXPECT_EQ(drain(), (std::vector<int>{7120}));
    // The administrator's role passes over the model's status, though not over a project's
    // members, as the next test shows.
    Rfc_set_perm_role("kiv_admin");
    EXPECT_TRUE(acs_chk_tran(cv, "integrate")) << emi_gettop(0);
}

TEST_F(AcsTest, AProjectBecomesStaticOnlyWithStaticMembers) {
    secure("", "");
    Rfc_set_perm_role("kiv_admin");
    CVID project = version("proj", 0x215, "bob", "asm");
    CVID member = make("member");
    // The member counts as part of the project through this structure: a root made for the project
    // and the member bound to it.
    BSID root = bsm_create("t", project, mgrs_test::kBstypeByName, "sub/mcomp/member", 0);
    ASSERT_GT(root, 0) << emi_gettop(0);
    ASSERT_TRUE(bsm_bind(root, project, member)) << emi_gettop(0);
    {
        MgrsTx tx;
        // 0x12F has no static bit, while the released status that the project asks for (0x31D) has
        // it.
        ASSERT_TRUE(dbcv_set_status(member, std::to_string(0x12F)) && tx.commit());
    }
    acs_uncache();
    // Even the administrator: the member is not static.
    EXPECT_FALSE(acs_chk_tran(project, "released"));
    EXPECT_EQ(drain(), (std::vector<int>{7119}));
    {
        MgrsTx tx;
        ASSERT_TRUE(dbcv_set_status(member, std::to_string(0x31D)) && tx.commit());
    }
    // The member's status was changed behind the access manager's back; without this the check
    // could still see 0x12F.
    acs_uncache();
    EXPECT_TRUE(acs_chk_tran(project, "released")) << emi_gettop(0);
}

TEST_F(AcsTest, SetStatusStoresTheCode) {
    CVID cv = version("ss", 0x12F);
    Rfc_set_perm_role("kiv_admin");
    secure("", "");
    ASSERT_TRUE(acs_set_status(cv, "integrate")) << emi_gettop(0);
    EXPECT_EQ(dbcv_status(cv).value_or(""), std::to_string(0x215));
    // No acs_uncache is needed here: after acs_set_status the new code is what a reader gets.
    EXPECT_EQ(acs_cv_status(cv), 0x215);
    // No transition leads from integrate to itself, so the repeated call is refused even for the
    // administrator's role.
    EXPECT_FALSE(acs_set_status(cv, "integrate"));
    drain();
}

// ---- rules --------------------------------------------------------------------------

TEST(AcsTokenizer, TokenKinds) {
    // Expected tokens as kind and text. The cases show 1 for a word, 2 for a quoted string, 3 for
    // an equals sign, 5 for a colon, 6 for a semicolon and 0 for the end, which repeats when asked
    // again. Punctuation has no text. A string keeps its quotes and backslashes, even when it is
    // left open. A # starts a comment only at the beginning of a line; later it belongs to a word.
    // A character that fits no token, such as the bracket, also gives 0.
    struct Case {
        const char* text;
        std::vector<std::pair<int, std::string>> tokens;
    };
    const Case cases[] = {
        {"a=b", {{1, "a"}, {3, ""}, {1, "b"}, {0, ""}, {0, ""}}},
        {"x: 'it\\'s';", {{1, "x"}, {5, ""}, {2, "'it\\'s'"}, {6, ""}, {0, ""}}},
        {"# note\n#word\n x #y", {{1, "x"}, {1, "#y"}, {0, ""}}},
        {" [", {{0, ""}}},
        {"\"open", {{2, "\"open"}, {0, ""}}},
    };
    for (const auto& c : cases) {
        AcsTokenizer tok(c.text);
        for (const auto& [kind, text] : c.tokens) {
            EXPECT_EQ(tok.next(), kind) << c.text;
            EXPECT_EQ(tok.text(), text) << c.text;
        }
    }
}

TEST_F(AcsTest, RulesDecideByPriorityAndNoBeatsYes) {
    secure("dev PRIVILEGE_TRADITIONAL_DEVELOPER\n",
           "any/PRIVILEGE_TRADITIONAL_DEVELOPER: cv_delete: : yes;\n"
           "5: any/*: cv_delete: : no: never: 'five';\n"
           "any/*: cv_modify: subsystem=sub: yes;\n"
           "any/*: cv_modify: subsystem=sub: no: never: 'same level';\n"
           "any/*: attr_value: cv_fullname=sub//r2/*: no;\n");
    Rfc_set_perm_role("dev");
    CVID cv = version("r2", 0x12F);
    const RuleArgs none;
    // The rule without a number decides, although the one marked 5 says no to everybody.
    EXPECT_TRUE(acs_chk_secur("cv_delete", cv, none)) << emi_gettop(0);
    // Both cv_modify rules match at the same level; the no wins, and its own text is in the
    // message.
    EXPECT_FALSE(acs_chk_secur("cv_modify", cv, none));
    auto text = emi_gettop(0);
    EXPECT_NE(text.find("same level"), std::string::npos) << text;
    drain();
    RuleArgs attr;
    attr.add("attribute", "x");
    EXPECT_FALSE(acs_chk_secur("attr_value", cv, attr));
    // A rule without a message of its own refuses with this general text.
    EXPECT_NE(emi_gettop(0).find("Security violation."), std::string::npos);
    drain();
    // Unknown rule arguments refuse.
    RuleArgs bad;
    bad.add("colour", "red");
    EXPECT_FALSE(acs_chk_secur("cv_delete", cv, bad));
    EXPECT_EQ(drain(), (std::vector<int>{7102}));
}

TEST_F(AcsTest, ParseErrorsDropOnlyTheirRule) {
    // Three rules, two of them faulty: "nope" is no result and "noslash" is no agent. Loading
    // still succeeds, since secure() asserts it.
    secure("dev PRIVILEGE_TRADITIONAL_DEVELOPER\n",
           "any/*: cv_delete: : nope;\n"
           "any/*: cv_modify: : no;\n"
           "noslash: cv_modify: : yes;\n");
    auto msgs = drain();
    // Each appended below the others, in the order found, 7114 last.
    EXPECT_EQ(msgs,
              (std::vector<int>{MSG_ACS_RULE_RESULT, MSG_ACS_RULE_USER_PRIV, MSG_ACS_ATTR_SYNTAX}));
    Rfc_set_perm_role("dev");
    CVID cv = version("pe", 0x12F);
    // Its only rule was dropped, and an operation without a rule is allowed. The sound rule for
    // cv_modify still refuses.
    EXPECT_TRUE(acs_chk_secur("cv_delete", cv, {}));
    EXPECT_FALSE(acs_chk_secur("cv_modify", cv, {}));
    drain();
}

TEST_F(AcsTest, UseTablesAndRecursion) {
    // t_b names t_a before that exists, which does no harm: the tables are first read when
    // secure() runs.
    admin_text("t_b", "any/*: cv_delete: : use t_a;");
    admin_text("t_a", "any/*: cv_delete: : use t_b;\nany/*: cv_modify: : no: never: 'from a';");
    secure("dev PRIVILEGE_TRADITIONAL_DEVELOPER\n",
           "any/*: cv_modify, cv_delete: : use t_a;\nany/*: cv_create: : use missing;");
    EXPECT_EQ(drain(), (std::vector<int>{7116}));  // "missing"
    Rfc_set_perm_role("dev");
    CVID cv = version("ut", 0x12F);
    // The root table leads to t_a, whose own no ends the search.
    EXPECT_FALSE(acs_chk_secur("cv_modify", cv, {}));
    EXPECT_NE(emi_gettop(0).find("from a"), std::string::npos);
    drain();
    // Here t_a leads to t_b and back to t_a. The circle is noticed and refused with 7101 instead
    // of being followed for ever.
    EXPECT_FALSE(acs_chk_secur("cv_delete", cv, {}));
    EXPECT_EQ(drain(), (std::vector<int>{7101}));
    // A used table without a rule contributes nothing.
    RuleArgs parts{{"subsystem", "cvtype", "name", "version"}, {"a", "b", "c", "d"}};
    // Nothing exists yet to take a name from, so the version is null and its four parts come as
    // arguments.
    EXPECT_TRUE(acs_chk_secur("cv_create", CVID_NULL, parts));
}

TEST_F(AcsTest, AuditFlags) {
    // The flag after the result says when to audit: ifno on a refusal, ifyes on a success, always
    // on both. A "maybe" lets the operation pass as long as no other rule refuses.
    secure("dev PRIVILEGE_TRADITIONAL_DEVELOPER\n",
           "any/*: cv_modify: : no: ifno;\n"
           "any/*: cv_delete: : maybe: always;\n"
           "any/*: cv_relate: : yes: ifyes;\nany/*: cv_relate: : maybe: ifno;\n");
    Rfc_set_perm_role("dev");
    CVID cv = version("au", 0x12F);
    // Audit lines go to standard output, so it is captured until finish() hands over the text.
    testkit::CaptureFd out(1);
    EXPECT_FALSE(acs_chk_secur("cv_modify", cv, {}));
    drain();
    // The refusal was audited at once; a later audit finds nothing pending.
    EXPECT_TRUE(acs_audit("cv_modify", cv, {}, true));
    // A permitted operation is not written here yet: acs_audit reports it once the caller knows
    // that it succeeded.
    EXPECT_TRUE(acs_chk_secur("cv_delete", cv, {}));
    EXPECT_TRUE(acs_audit("cv_delete", cv, {}, true));
    EXPECT_TRUE(acs_chk_secur("cv_relate", cv, {}));  // ifyes + ifno: always
    EXPECT_TRUE(acs_audit("cv_relate", cv, {}, true));
    std::string text = out.finish();
    EXPECT_NE(text.find("AUDIT:  cv_modify attempt failed by alice as dev.\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("cv_modify succeeded"), std::string::npos) << text;
    EXPECT_NE(text.find("AUDIT:  cv_delete succeeded by alice as dev.\n"), std::string::npos);
    EXPECT_NE(text.find("AUDIT:  cv_relate succeeded"), std::string::npos);
    // No router runs here: the administrator's name is the default, quietly.
    EXPECT_EQ(text.find("router"), std::string::npos) << text;
}

TEST_F(AcsTest, RolesAreTakenOnlyWhenDefinedAndAllowed) {
    secure("dev PRIVILEGE_TRADITIONAL_DEVELOPER\nlead PRIVILEGE_TRADITIONAL_BUILD_MGR\n",
           "any/*: set_role: role=lead: no: never: 'not for you';\n");
    EXPECT_TRUE(acs_set_role("dev")) << emi_gettop(0);
    EXPECT_EQ(acs_caller_privileges(), 0x1);
    // The role "lead" is defined, so it is the set_role rule that refuses it.
    EXPECT_FALSE(acs_set_role("lead"));
    EXPECT_EQ(drain(), (std::vector<int>{7117}));
    // Undefined roles, and the administrator's role for anyone else.
    EXPECT_FALSE(acs_set_role("undefined"));
    EXPECT_FALSE(acs_set_role("kiv_admin"));
    EXPECT_EQ(drain(), (std::vector<int>{7103, 7103}));
    // A refused change leaves the role taken before in place.
    EXPECT_EQ(Rfc_get_perm_role(), "dev");
    // The administrator user takes it without any rule being read.
    Rfc_set_perm_user(acs_admin_user());
    EXPECT_TRUE(acs_set_role("kiv_admin")) << emi_gettop(0);
    EXPECT_EQ(acs_caller_privileges() & PRIV_ADMIN, PRIV_ADMIN);
}

// Method attributes need the home's compiler.
#if defined(KIV_TQC)
#define USE_COMPILER()                                              \
    do {                                                            \
        const std::string bin = home.path() + "/bin";               \
        mkdir(bin.c_str(), 0700);                                   \
        ASSERT_EQ(symlink(KIV_TQC, (bin + "/kiv_tqc").c_str()), 0); \
    } while (0)
#else
// The skip returns from the test that uses the macro, so it has to stand in the test's own body,
// before anything that needs the compiler.
#define USE_COMPILER() GTEST_SKIP() << "kiv_tqc is not built"
#endif

TEST_F(AcsTest, EvalRulesAskTheAdministrationVersion) {
    USE_COMPILER();
    AmScope scope;
    DVAL src{};
    // The method's number is the answer: 6 is a silent no, and 1 lets the operation pass.
    ASSERT_TRUE(dstr_new_value(scope.mtx, &src,
                               "public function integer quiet(string op, compver cv,\n"
                               "    array of string names, array of string values) {\n"
                               "    if (op == \"cv_delete\") { return 6; }\n"
                               "    return 1;\n}\n"));
    dval_set_generic(&src, true);
    ASSERT_TRUE(am_dflt_attr_create(502, "quiet", scope.mtx, 121, &src)) << emi_gettop(0);
    secure("dev PRIVILEGE_TRADITIONAL_DEVELOPER\n",
           "any/*: cv_delete, cv_modify: : eval quiet;\nany/*: cv_relate: : eval absent;\n");
    Rfc_set_perm_role("dev");
    CVID cv = version("ev", 0x12F);
    // "absent" has not been reported up to here; a missing method is only noticed when its rule is
    // asked.
    EXPECT_TRUE(acs_chk_secur("cv_modify", cv, {})) << emi_gettop(0);
    // The silent no refuses without a message of its own.
    EXPECT_FALSE(acs_chk_secur("cv_delete", cv, {}));
    EXPECT_TRUE(emi_empty(0)) << emi_gettop(0);
    EXPECT_FALSE(acs_chk_secur("cv_relate", cv, {}));
    // The method that cannot be found leaves 7107, and the refusal 7118 on top of it: a rule that
    // cannot be evaluated counts as a no.
    EXPECT_EQ(drain(), (std::vector<int>{7118, 7107}));
}

TEST_F(AcsTest, AnUnreadableRootTableRefusesEverything) {
    USE_COMPILER();
    AmScope scope;
    DVAL src{};
    ASSERT_TRUE(dstr_new_value(scope.mtx, &src, "this is no Taqen"));
    dval_set_generic(&src, true);
    // A method attribute that cannot be compiled cannot be read.
    ASSERT_TRUE(am_dflt_attr_create(502, "security_root", scope.mtx, 121, &src));
    // Not through secure(), which asserts that loading succeeds; here it has to fail.
    admin_text("role_definitions", "dev PRIVILEGE_TRADITIONAL_DEVELOPER\n");
    testkit::CaptureFd err(2);
    EXPECT_FALSE(acs_init_secur(502));
    err.finish();
    drain();
    // With a missing security_root there are no rules and operations pass. One that exists but
    // cannot be read must refuse instead, or a broken table would open everything.
    acs_enable(true);
    Rfc_set_perm_role("dev");
    EXPECT_FALSE(acs_chk_secur("cv_modify", version("ur", 0x12F), {}));
    EXPECT_EQ(drain(), (std::vector<int>{7117}));
    // The administrator is not held up.
    Rfc_set_perm_user(acs_admin_user());
    Rfc_set_perm_role("kiv_admin");
    EXPECT_TRUE(acs_chk_secur("cv_modify", version("ur2", 0x12F), {}));
}

// The administrator's privilege bit passes the rules for the administrator
// user alone: a role that holds every privilege gives anybody else none of
// that.
TEST_F(AcsTest, OnlyTheAdministratorUserPassesTheRulesByPrivilege) {
    // The star gives the role "all" the administrator's bit too, so alice holds it when she is
    // refused.
    secure("all *\n", "any/*: cv_modify: : no: never: 'closed';\n");
    CVID cv = version("ap", 0x12F);
    Rfc_set_perm_role("all");
    EXPECT_FALSE(acs_chk_secur("cv_modify", cv, {}));
    EXPECT_EQ(drain(), (std::vector<int>{7118}));
    // Only the user changes, the role is still "all": the bit counts together with the
    // administrator user.
    Rfc_set_perm_user(acs_admin_user());
    EXPECT_TRUE(acs_chk_secur("cv_modify", cv, {})) << emi_gettop(0);
}

// A status in which a version is private is its owner's to change; the
// administrator's role may change it too. No version, new or not, takes a
// status that no transition leads to.
TEST_F(AcsTest, StatusChangesOfPrivateVersionsAndUnreachableStatuses) {
    // Replaces the statuses of SetUp. 0x161 is private (0x20) and lacks write (2); 0x24D lacks
    // both. "builtin" and "new" are defined, but no transition ends in them.
    ASSERT_TRUE(acs_init_access(
        {{"working", 0x161}, {"integrate", 0x24D}, {"builtin", 221}, {"new", ACS_STATUS_NONE}},
        {{"submit", 0x161, 0x24D}, {"reject", 0x24D, 0x161}}));
    secure("dev PRIVILEGE_TRADITIONAL_DEVELOPER\n", "");
    Rfc_set_perm_role("dev");
    CVID theirs = version("pv1", 0x161, "bob");
    // alice is not the owner, so the private bit does not help her, and the message names the
    // write mode she lacks.
    EXPECT_FALSE(acs_chk_tran(theirs, "integrate"));
    auto text = emi_gettop(0);
    EXPECT_NE(text.find("'write'"), std::string::npos) << text;
    drain();
    Rfc_set_perm_user("bob");
    EXPECT_TRUE(acs_chk_tran(theirs, "integrate")) << emi_gettop(0);
    Rfc_set_perm_user("alice");
    Rfc_set_perm_role("kiv_admin");
    EXPECT_TRUE(acs_chk_tran(theirs, "integrate")) << emi_gettop(0);
    // A status not private is not the owner's alone.
    CVID submitted = version("pv2", 0x24D, "bob");
    Rfc_set_perm_role("dev");
    // 0x24D has no write mode either, yet alice may change bob's version: write is asked for only
    // when the status is private.
    EXPECT_TRUE(acs_chk_tran(submitted, "working")) << emi_gettop(0);

    Rfc_set_perm_user(acs_admin_user());
    Rfc_set_perm_role("kiv_admin");
    CVID fresh = version("pv3", ACS_STATUS_NONE, acs_admin_user());
    for (const char* unreachable : {"builtin", "new"}) {
        EXPECT_FALSE(acs_chk_tran(fresh, unreachable)) << unreachable;
        EXPECT_FALSE(acs_chk_tran(submitted, unreachable)) << unreachable;
        // One refusal for the new version and one for the submitted one; the administrator gets no
        // exception.
        EXPECT_EQ(drain(), (std::vector<int>{7105, 7105})) << unreachable;
    }
    // A version without a status may start in any status that some transition leads to, not just
    // in the first.
    EXPECT_TRUE(acs_chk_tran(fresh, "integrate")) << emi_gettop(0);
}

TEST_F(AcsTest, UnknownPrivilegeInARuleNamesTheTable) {
    // The unknown privilege is reported with the name of its table, but loading goes on.
    secure("", "any/PRIVILEGE_NONE: cv_delete: : no;\n");
    std::string text = emi_gettop(0);
    EXPECT_NE(text.find("'PRIVILEGE_NONE' in security rule: 'security_root'"), std::string::npos)
        << text;
    drain();
    // That agent matches nobody: the rule refuses no one.
    Rfc_set_perm_role("dev");
    EXPECT_TRUE(acs_chk_secur("cv_delete", version("up", 0x12F), {}));
}

}  // namespace

// A peer's calls run as its session: the account the kernel names and the
// session's role, whatever the request claims; the caller before is kept.
TEST(AcsSession, CallsRunAsThePeersSession) {
    const std::string me = getpwuid(getuid())->pw_name;
    // The administrator user would start as kiv_admin, not as developer, and the expectations
    // below would not hold.
    ASSERT_NE(me, acs_admin_user());
    // A caller to find again: each scope must put "engine" back when it ends.
    Rfc_set_perm_user("engine");
    Rfc_set_perm_role("");
    RfcRequest local_peer;
    local_peer.caller = "host:1";
    local_peer.peer_uid = getuid();
    local_peer.header.user = "kiv_root";  // a claim, not looked at
    {
        AcsSessionScope s(local_peer);
        EXPECT_EQ(Rfc_get_perm_user(), me);
        EXPECT_EQ(Rfc_get_perm_role(), "developer");
        Rfc_set_perm_role("tester");  // as set_role would
        Rfc_set_perm_user("kiv_root");
    }
    EXPECT_EQ(Rfc_get_perm_user(), "engine");
    {
        AcsSessionScope s(local_peer);
        EXPECT_EQ(Rfc_get_perm_user(), me);
        // The role set in the first scope was kept for the session "host:1"; the user set there
        // was not, since the account is taken from the peer each time.
        EXPECT_EQ(Rfc_get_perm_role(), "tester");
    }
    acs_session_end("host:1");
    {
        AcsSessionScope s(local_peer);
        // Ending the session forgot "tester", so the same peer begins again with the role its
        // account starts with.
        EXPECT_EQ(Rfc_get_perm_role(), "developer");
    }
    // A peer on another host has no account, so no role; own calls keep
    // the caller they were made with.
    RfcRequest remote;
    remote.caller = "far:2";
    {
        AcsSessionScope s(remote);
        EXPECT_EQ(Rfc_get_perm_user(), "");
        EXPECT_EQ(Rfc_get_perm_role(), "");
    }
    RfcRequest own;
    own.local = true;
    {
        AcsSessionScope s(own);
        EXPECT_EQ(Rfc_get_perm_user(), "engine");
    }
    EXPECT_EQ(acs_session_start_role(acs_admin_user()), "kiv_admin");
    EXPECT_EQ(acs_session_start_role(""), "");
    // Sessions are kept by caller name beyond their scopes, so the test ends those it opened.
    acs_session_end("host:1");
    acs_session_end("far:2");
}
