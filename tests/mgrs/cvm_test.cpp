// The version manager: names and types, creation, derivation, deletion,
// status changes, relations and structure, on the default model.
#include <gtest/gtest.h>

#include "dbi/bsite.h"
#include "dbi/dbcv_query.h"
#include "dbi/relation.h"
#include "emi/emi.h"
#include "mgrs/cvm/cvm.h"
#include "mgrs_fixture.h"

namespace mgrs_test {
namespace {

using CvmTest = MgrsTest;

std::string s(CVID cv) {
    return std::to_string(cv);
}
// The serialised text of a string value.
std::string str(const std::string& text) {
    // The length comes first, so str("is_asm") gives "l6,is_asm". Event checks below use it for
    // their text arguments.
    return "l" + std::to_string(text.size()) + "," + text;
}

// ---- names and types ----------------------------------------------------------

TEST_F(CvmTest, IdentifiesByFourPartsAndByFullName) {
    // make() takes name, type and version, while cvm_identify takes subsystem, type, name and
    // version.
    CVID a = make("readme.txt", "mcomp", "1");
    EXPECT_EQ(cvm_identify("sub", "mcomp", "readme.txt", "1"), a);
    EXPECT_EQ(cvm_identify_fullname("sub/mcomp/readme.txt/1"), a);
    // A full name needs its four parts; one or three parts find nothing, and no missing part is
    // filled in from a default.
    EXPECT_EQ(cvm_identify_fullname("readme.txt"), CVID_NULL);
    EXPECT_EQ(cvm_identify_fullname("sub/mcomp/readme.txt"), CVID_NULL);
    EXPECT_EQ(cvm_fullname(a), "sub/mcomp/readme.txt/1");
    EXPECT_EQ(cvm_objectname(a), "sub/mcomp/readme.txt/1");
}

TEST_F(CvmTest, TypesAndSuperTypesOfTheDefaultModel) {
    CVID a = make("a");
    EXPECT_EQ(cvm_type_cv(a), kTypeMcomp);
    EXPECT_EQ(cvm_super_type(a), kTypeMcomp);  // an ordinary version: its type
    EXPECT_EQ(cvm_super_type(kTypeMcomp), CVID_NULL);
    EXPECT_EQ(cvm_super_type(kMetaCvtype), CVID_NULL);  // a meta type has none
    EXPECT_EQ(cvm_super_type(121), 112);                // tqc_method below attype
    EXPECT_TRUE(cvm_is_meta_type(111));
    EXPECT_TRUE(cvm_is_meta_type(112));
    EXPECT_TRUE(cvm_is_meta_type(113));
    EXPECT_FALSE(cvm_is_meta_type(109));
    EXPECT_EQ(cvm_type_by_name(kModel, "cvtypes", "asm"), kTypeAsm);
    EXPECT_EQ(cvm_type_by_name(kModel, "bstypes", "by_name"), kBstypeByName);
    EXPECT_EQ(cvm_type_by_name(kModel, "cvtypes", "nosuch"), CVID_NULL);
    // An unknown kind of type answers the null id, just as an unknown type name does.
    EXPECT_EQ(cvm_type_by_name(kModel, "nokind", "asm"), CVID_NULL);
    auto types = cvm_model_types(kModel, "bstypes");
    // The result is tested before it is used, because a refusal, as for the ordinary version
    // below, is different from an empty list.
    ASSERT_TRUE(types);
    EXPECT_EQ(*types, IdList{kBstypeByName});
    EXPECT_FALSE(cvm_model_types(a, "cvtypes"));  // not a project
    EXPECT_EQ(emi_top(0), MSG_CVM_NOT_PROJECT);
}

TEST_F(CvmTest, TypeCacheNeverAnswersAMissingOrDeletedType) {
    EXPECT_EQ(cvm_type_by_name(kModel, "cvtypes", "ascii"), CVID_NULL);
    // A type added later is found although the first lookup missed it.
    CVID ascii = make("ascii", "cvtype");
    {
        MgrsTx tx;
        ASSERT_TRUE(dbbs_bind(dbbs_create(103, kBstypeByName, "", 0), kModel, 103, ascii));
        ASSERT_TRUE(tx.commit());
    }
    EXPECT_EQ(cvm_type_by_name(kModel, "cvtypes", "ascii"), ascii);
    // Renamed away: the cached entry is not answered.
    {
        MgrsTx tx;
        // The rename goes straight to the database layer and not through the version manager, so
        // the lookup itself has to notice that its cached entry no longer fits the name.
        ASSERT_TRUE(dbcv_set_name(ascii, "text"));
        ASSERT_TRUE(tx.commit());
    }
    EXPECT_EQ(cvm_type_by_name(kModel, "cvtypes", "ascii"), CVID_NULL);
}

TEST_F(CvmTest, SuperTypeChangesRefuseCyclesAndCarryTheAssemblyFlag) {
    load_repevent();
    CVID t1 = make("t1", "cvtype");
    CVID t2 = make("t2", "cvtype");
    MgrsTx setup;
    for (CVID t : {t1, t2}) ASSERT_TRUE(dbbs_bind(dbbs_create(103, 123, "", 0), kModel, 103, t));
    ASSERT_TRUE(setup.commit());
    // The hierarchy built here is asm, then t1 below it, then t2 below t1. t2 is never set under
    // asm directly and gets the assembly flag by way of t1.
    ASSERT_TRUE(cvm_set_super_type(t1, "asm")) << emi_gettop(0);
    ASSERT_TRUE(cvm_set_super_type(t2, "t1")) << emi_gettop(0);
    EXPECT_TRUE(cvm_is_asm(t1));
    EXPECT_TRUE(cvm_is_asm(t2));
    CVID plain = make("plain");
    // Drops the events of the set-up, so that the exact list compared at the end holds only what
    // clearing the super type raises.
    events();
    // t2 already lies below t1, so putting t1 below t2 would close the ring t1, t2, t1. The
    // refusal must leave the old super type in place.
    EXPECT_FALSE(cvm_set_super_type(t1, "t2"));  // would be a cycle
    EXPECT_EQ(dbcv_supertype(t1), kTypeAsm);
    EXPECT_FALSE(cvm_set_super_type(t1, "nosuch"));
    EXPECT_EQ(emi_top(0), MSG_CVM_NO_SUPER_TYPE);
    EXPECT_FALSE(cvm_set_super_type(plain, "asm"));
    EXPECT_EQ(emi_top(0), MSG_CVM_NOT_TYPE);
    // Clearing it clears the flag down the hierarchy, one event per type.
    ASSERT_TRUE(cvm_set_super_type(t1, "")) << emi_gettop(0);
    EXPECT_FALSE(cvm_is_asm(t1));
    EXPECT_FALSE(cvm_is_asm(t2));
    auto ev = events();
    // The comparison is exact, so the order counts: the changed type reports first, then the type
    // below it.
    EXPECT_EQ(ev, (std::vector<std::string>{"a3:og" + s(t1) + ":o" + str("is_asm"),
                                            "a3:og" + s(t2) + ":o" + str("is_asm")}));
}

TEST_F(CvmTest, ChangeBuiltinChecksNamePartsAndLetsTheModelReplaceTheValue) {
    // The hook turns the proposed value into upper case, which makes it easy to tell its answer
    // from the value passed in.
    hooks(R"tq(module hooks;
public function generic upper(compver o, string attr, generic v) {
    string t = v as string;
    t.replace("(.*)", "\\U\\1\\E", false);
    return t;
}
)tq");
    CVID a = make("a");
    // Values made below belong to this memory context, so it has to stay open for as long as v is
    // read.
    MtxScope mtx(MTX_OPEN());
    DVAL v{};
    // A slash separates the parts of a full name. Cut at the first three slashes,
    // "sub/mcomp/bad/name/1" would give the name "bad" and the version "name/1".
    ASSERT_TRUE(dstr_new_value(mtx.id(), &v, "bad/name"));
    EXPECT_FALSE(cvm_change_builtin(a, "name", &v, mtx.id()));
    EXPECT_EQ(emi_top(0), MSG_CVM_BAD_PART);
    record().methods["change_builtin"] = "upper";
    ASSERT_TRUE(dstr_new_value(mtx.id(), &v, "readme"));
    // The value is replaced in place: v goes in as "readme" and holds the hook's answer when the
    // call returns.
    ASSERT_TRUE(cvm_change_builtin(a, "name", &v, mtx.id())) << emi_gettop(0);
    EXPECT_STREQ(dstr_getstr(&v), "README");
}

// ---- creation, derivation, deletion -----------------------------------------------

TEST_F(CvmTest, CreateChecksRulesNamesAndTriggers) {
    hooks(R"(module hooks;
public function boolean no(compver o) { return false; }
public function boolean refuse(string s, string t, string n, string v, compver m) { return false; }
)");
    CVID a = cvm_create("sub", "mcomp", "a", "1", kModel);
    ASSERT_GT(a, 0) << emi_gettop(0);
    // Both the security and the audit entry carry 0 in the place where the audit entry of a
    // deletion carries the version's id.
    EXPECT_TRUE(record().has("secur cv_create 0 subsystem=sub cvtype=mcomp name=a version=1"));
    EXPECT_TRUE(record().has("audit cv_create 0 +args"));
    EXPECT_EQ(dbcv_owner(a), "");  // no permission user in a test
    EXPECT_EQ(dbcv_status(a), "225");
    // Refusals make nothing (FALSE and a null object in Taqen), with reasons.
    EXPECT_EQ(cvm_create("sub", "mcomp", "a", "1", kModel), CVID_NULL);
    // The message gives name, version, type and subsystem, which is not the order of the
    // parameters of cvm_create.
    EXPECT_EQ(emi_gettop(0), "Object version already exists: a:1:mcomp:sub");
    EXPECT_EQ(cvm_create("sub", "nosuch", "b", "1", kModel), CVID_NULL);
    EXPECT_EQ(emi_top(0), MSG_CVM_NO_TYPE);
    record().deny_rule = "cv_create";
    EXPECT_EQ(cvm_create("sub", "mcomp", "b", "1", kModel), CVID_NULL);
    // The rule must be lifted again, or the next refusal would not show that the pre_create hook
    // was asked.
    record().deny_rule.clear();
    // This trigger gets the four names and the model but no version, since none exists yet. A
    // refusal therefore has nothing to clean up.
    record().methods["pre_create"] = "refuse";
    EXPECT_EQ(cvm_create("sub", "mcomp", "b", "1", kModel), CVID_NULL);
    EXPECT_EQ(cvm_identify("sub", "mcomp", "b", "1"), CVID_NULL);
    record().methods.clear();
    // This trigger gets the new version itself, so it runs after creation, and its refusal has to
    // remove what was already made.
    record().methods["post_create"] = "no";
    EXPECT_EQ(cvm_create("sub", "mcomp", "c", "1", kModel), CVID_NULL);
    EXPECT_EQ(cvm_identify("sub", "mcomp", "c", "1"), CVID_NULL);  // deleted again
}

TEST_F(CvmTest, CreateMethodMustAnswerAVersion) {
    // An integer is not accepted as a version, even though ids are numbers. The answer is
    // CVID_BAD, which sets a faulty method apart from a plain refusal with CVID_NULL.
    hooks(R"(module hooks;
public function integer seven(string s, string t, string n, string v, compver m) { return 7; }
)");
    record().methods["create"] = "seven";
    EXPECT_EQ(cvm_create("sub", "mcomp", "a", "1", kModel), CVID_BAD);
    EXPECT_EQ(emi_gettop(0), "Object version method 'create' returned value of the wrong type.");
    EXPECT_EQ(cvm_identify("sub", "mcomp", "a", "1"), CVID_NULL);
}

TEST_F(CvmTest, LongNamesPassOnlyTheMethodsOwnCheck) {
    std::string long_name(200, 'x');
    // The variable is set only for this test's scope. Even with it, the default creation refuses a
    // name of 200 characters.
    testkit::ScopedEnv env("KIV_LONGCVS", "1");
    EXPECT_EQ(cvm_create("sub", "mcomp", long_name, "1", kModel), CVID_NULL);
    // The name must not have been cut short and stored either, so its first 180 characters are
    // looked up as well.
    EXPECT_EQ(cvm_identify("sub", "mcomp", long_name.substr(0, 180), "1"), CVID_NULL);
}

TEST_F(CvmTest, DefaultStatusIsTheFirstStatusAndMustBeAString) {
    // The attribute holds the status by name, while the version stores its number as text:
    // "working" becomes "1". The name is also written to the status attribute.
    record().type_attrs["dflt_status"] = "working";
    CVID a = cvm_create("sub", "mcomp", "a", "1", kModel);
    ASSERT_GT(a, 0) << emi_gettop(0);
    EXPECT_EQ(dbcv_status(a), "1");
    EXPECT_TRUE(record().has("set " + s(a) + " status=working"));
}

TEST_F(CvmTest, DeriveCopiesSitesInOrderLinksAndPrunesAttributes) {
    load_repevent();
    CVID src = make("src");
    MgrsTx setup;
    // The last argument names the site that the new one stands before, with 0 for none. Creating
    // C, then B before C, then A before B gives the order A, B, C, the reverse of creation.
    BSID c = dbbs_create(src, 123, "C", 0);
    BSID b = dbbs_create(src, 123, "B", c);
    BSID a = dbbs_create(src, 123, "A", b);
    for (auto [bs, info] : {std::pair{a, "x/y/a"}, {b, "x/y/b"}, {c, "x/y/c"}})
        ASSERT_TRUE(dbbs_set_descriptor(bs, info));
    ASSERT_TRUE(setup.commit());
    // Each of the four attributes takes a different path: comment is copied, source is skipped,
    // secret is barred by the no-copy list, and cleared is on the clear list. "missing" is on that
    // list too, but the source version does not have it, so it must not be created.
    record().own_attrs = {"comment", "source", "secret", "cleared"};
    record().type_attrs["no_copy_on_derive"] = "secret\n";
    record().type_attrs["clear_on_derive"] = "cleared\nmissing\n";
    events();
    // The last argument asks for the history link from src to the new version; the next test
    // passes false.
    CVID d = cvm_derive(src, kModel, "sub", "mcomp", "dst", "1", true);
    ASSERT_GT(d, 0) << emi_gettop(0);
    auto sites = dbcv_ordered_bsites(d);
    ASSERT_TRUE(sites);
    ASSERT_EQ(sites->size(), 3u);
    EXPECT_EQ(dbbs_tag((*sites)[0]), "A");
    EXPECT_EQ(dbbs_tag((*sites)[2]), "C");
    EXPECT_EQ(dbbs_descriptor((*sites)[1]), "x/y/b");
    EXPECT_TRUE(dbre_is_predecessor_of(src, d));
    EXPECT_TRUE(record().has("access " + s(src) + " 8"));
    // The default copy leaves out source, secret and cleared; the derive
    // defaults create cleared empty and copy the rest with checks.
    EXPECT_TRUE(record().has("attr_copy " + s(src) + " " + s(d) + " comment"));
    EXPECT_TRUE(record().has("attr_create " + s(d) + " cleared"));
    EXPECT_FALSE(record().has("attr_create " + s(d) + " missing"));
    auto ev = events();
    // Looks for single events instead of comparing the whole list, so other events and their order
    // do not matter here.
    auto has = [&](const std::string& e) { return std::find(ev.begin(), ev.end(), e) != ev.end(); };
    // The first two events are the pair that adding a predecessor raises: one on the successor
    // naming the predecessor, one the other way round. The third reports the derivation on the
    // source.
    EXPECT_TRUE(has("a4:og" + s(d) + ":og" + s(src)));
    EXPECT_TRUE(has("a36:og" + s(src) + ":og" + s(d)));
    EXPECT_TRUE(has("a8:og" + s(src) + ":og" + s(d)));
}

TEST_F(CvmTest, DeriveWithoutLinkAndRefusedPreTrigger) {
    hooks(R"(module hooks;
public function boolean no(compver s, compver m, string a, string b, string c, string d,
                           boolean l) { return false; }
)");
    CVID src = make("src");
    CVID d = cvm_derive(src, kModel, "sub", "mcomp", "dst", "1", false);
    ASSERT_GT(d, 0) << emi_gettop(0);
    // Without the link the new version is still made; only the history entry is left out.
    EXPECT_FALSE(dbre_is_predecessor_of(src, d));
    record().methods["pre_derive"] = "no";
    // The trigger runs before anything is created, so after its refusal the new name must not be
    // found.
    EXPECT_EQ(cvm_derive(src, kModel, "sub", "mcomp", "dst2", "1", true), CVID_NULL);
    EXPECT_EQ(cvm_identify("sub", "mcomp", "dst2", "1"), CVID_NULL);
}

TEST_F(CvmTest, DeleteSparesTheRootModelAndReferencedVersions) {
    EXPECT_FALSE(cvm_delete(599));
    EXPECT_EQ(emi_top(0), MSG_CVM_ROOT_MODEL);
    EXPECT_FALSE(cvm_delete(kTypeMcomp));
    CVID a = make("a");
    CVID b = make("b");
    // A relation pointing at b does not protect it from deletion. The relation goes away together
    // with the version.
    ASSERT_TRUE(cvm_relate(a, "uses", b)) << emi_gettop(0);
    record().own_attrs = {"comment"};
    load_repevent();
    events();
    ASSERT_TRUE(cvm_delete(b)) << emi_gettop(0);
    EXPECT_FALSE(cvm_exists(b));
    EXPECT_FALSE(dbre_relate_exists(a, "uses", b));
    EXPECT_TRUE(record().has("attr_delete " + s(b) + " comment"));
    auto ev = events();
    // The deletion is the last event and carries the full name as text, because by then the id no
    // longer leads to a version that could be asked for it.
    EXPECT_EQ(ev.back(), "a6:og" + s(b) + ":o" + str("sub/mcomp/b/1"));
}

TEST_F(CvmTest, CopyPartsCopiesWhatTheFlagsSay) {
    CVID a = make("a");
    CVID b = make("b");
    {
        MgrsTx tx;
        ASSERT_GT(dbbs_create(a, 123, "T", 0), 0);
        ASSERT_TRUE(tx.commit());
    }
    record().own_attrs = {"comment"};
    // These flags ask for neither sites nor attributes. The call still succeeds and leaves b as it
    // was.
    ASSERT_TRUE(cvm_copy_parts(a, b, 2));
    EXPECT_EQ(dbcv_bsite_cnt(b), 0);
    EXPECT_FALSE(record().has("attr_copy " + s(a) + " " + s(b) + " comment"));
    // With these flags both the site and the attribute arrive. The access check is made on b, the
    // version being written to.
    ASSERT_TRUE(cvm_copy_parts(a, b, 5)) << emi_gettop(0);
    EXPECT_EQ(dbcv_bsite_cnt(b), 1);
    EXPECT_TRUE(record().has("attr_copy " + s(a) + " " + s(b) + " comment"));
    EXPECT_TRUE(record().has("access " + s(b) + " 2"));
}

// ---- status -------------------------------------------------------------------------

TEST_F(CvmTest, StatusChangesRunTheTransitionCheckAndTriggersOnlyWhenNeeded) {
    hooks(R"(module hooks;
public function boolean no(compver o, string s) { return false; }
public function boolean post(compver o) { return false; }
)");
    load_repevent();
    CVID a = make("a");
    events();
    // An unknown status name is refused with its own message before any status is stored.
    EXPECT_FALSE(cvm_set_status(a, "bogus"));
    EXPECT_EQ(emi_top(0), MSG_ACS_UNKNOWN_STATUS);
    ASSERT_TRUE(cvm_set_status(a, "working")) << emi_gettop(0);  // any first status
    EXPECT_EQ(dbcv_status(a), "1");
    EXPECT_EQ(events(), (std::vector<std::string>{"a9:og" + s(a) + ":oq"}));
    record().methods["pre_set_status"] = "no";
    // The hook installed above would refuse, so success here proves that setting the same status
    // returns before the trigger is reached.
    EXPECT_TRUE(cvm_set_status(a, "working"));  // unchanged: no trigger at all
    EXPECT_TRUE(events().empty());
    // The same hook now stops a real change, from "working" to "released".
    EXPECT_FALSE(cvm_set_status(a, "released"));
    // Assigning the whole map also removes pre_set_status, so this refusal can only come from the
    // method that replaces the default.
    record().methods = {{"set_status", "no"}};
    EXPECT_FALSE(cvm_set_status(a, "released"));
    EXPECT_EQ(dbcv_status(a), "1");
    record().methods = {{"post_set_status", "post"}};
    EXPECT_TRUE(cvm_set_status(a, "released"));  // the post-trigger cannot undo it
    EXPECT_EQ(dbcv_status(a), "2");
}

// ---- relations ------------------------------------------------------------------------

TEST_F(CvmTest, RelationsTouchBothEndsAndReportBothEvents) {
    load_repevent();
    CVID a = make("a");
    CVID b = make("b");
    {
        MgrsTx tx;
        // The value 5 lies far in the past, so any update with the current time shows up as a
        // larger number.
        ASSERT_TRUE(dbcv_set_modify_time(a, 5) && dbcv_set_modify_time(b, 5));
        ASSERT_TRUE(tx.commit());
    }
    events();
    ASSERT_TRUE(cvm_relate(a, "uses", b)) << emi_gettop(0);
    EXPECT_GT(dbcv_modify_time(a), 5);
    EXPECT_GT(dbcv_modify_time(b), 5);
    // The security check is told about the other end as well: the type, status and full name of
    // the version being related to.
    EXPECT_TRUE(record().has("secur cv_relate " + s(a) +
                             " relationship=uses to_cvtype=mcomp to_status=225 "
                             "to_cv_fullname=sub/mcomp/b/1"));
    // Each end reports the other's id and the relation name. If b had the id 40, the event on a
    // would end in "l7,40:uses".
    EXPECT_EQ(events(), (std::vector<std::string>{"a32:og" + s(a) + ":o" + str(s(b) + ":uses"),
                                                  "a34:og" + s(b) + ":o" + str(s(a) + ":uses")}));
    ASSERT_TRUE(cvm_relate(a, "uses", b));  // again: nothing new, still succeeds
    // A single removal is enough after two calls to relate, which shows that the second call added
    // no duplicate.
    ASSERT_TRUE(cvm_unrelate(a, "uses", b));
    EXPECT_FALSE(dbre_relate_exists(a, "uses", b));
}

TEST_F(CvmTest, RelationWordListsApplyOnceThePermanentCacheIsLoaded) {
    load_repevent();
    CVID a = make("a");
    CVID b = make("b");
    // For the relations listed here the source keeps its modify time. The target is not covered by
    // this list, so below a stays at 5 while b moves on.
    record().type_attrs["noupdate_source_relations"] = "fix";
    dbs_set_perm_cache_mode(true);
    ASSERT_NE(dbcv_cache_find(a, true), nullptr);
    {
        MgrsTx tx;
        ASSERT_TRUE(dbcv_set_modify_time(a, 5) && dbcv_set_modify_time(b, 5));
        ASSERT_TRUE(tx.commit());
    }
    events();
    ASSERT_TRUE(cvm_relate(a, "fix", b)) << emi_gettop(0);
    EXPECT_EQ(dbcv_modify_time(a), 5);
    EXPECT_GT(dbcv_modify_time(b), 5);
    // The same call without the loaded cache raises two events, as the test before this one shows.
    EXPECT_TRUE(events().empty());  // no send_relate_event_* lists: no events
}

TEST_F(CvmTest, PredecessorsAndTheirEvents) {
    load_repevent();
    CVID a = make("a");
    CVID b = make("b");
    CVID c = make("c");
    events();
    // The successor comes first and the predecessor second, so this makes a the predecessor of b.
    ASSERT_TRUE(cvm_add_predecessor(b, a)) << emi_gettop(0);
    EXPECT_EQ(events(), (std::vector<std::string>{"a4:og" + s(b) + ":og" + s(a),
                                                  "a36:og" + s(a) + ":og" + s(b)}));
    ASSERT_TRUE(cvm_add_predecessor(c, b));
    // The history is now a, b, c. The question is answered across several steps: a counts as a
    // predecessor of c although only b was added to c directly.
    EXPECT_TRUE(dbre_is_predecessor_of(a, c));
    EXPECT_FALSE(dbre_is_predecessor_of(c, a));
    events();
    // Removal reports on both ends just as adding does, but with event numbers of its own.
    ASSERT_TRUE(cvm_delete_predecessor(b, a));
    EXPECT_EQ(events(), (std::vector<std::string>{"a7:og" + s(b) + ":og" + s(a),
                                                  "a37:og" + s(a) + ":og" + s(b)}));
    // Denied access stops the change with a message.
    record().deny_access = true;
    EXPECT_FALSE(cvm_add_predecessor(b, a));
    EXPECT_EQ(emi_top(0), MSG_ACS_NO_ACCESS);
}

// Removing a relation or a predecessor that is not there is refused and
// changes nothing; a predecessor that would close a loop in the history,
// which every walk of it would follow for ever, is refused.
TEST_F(CvmTest, MissingRelationsAndHistoryLoopsAreRefused) {
    load_repevent();
    CVID a = make("a");
    CVID b = make("b");
    CVID c = make("c");
    {
        MgrsTx tx;
        ASSERT_TRUE(dbcv_set_modify_time(a, 5) && dbcv_set_modify_time(b, 5));
        ASSERT_TRUE(tx.commit());
    }
    events();
    EXPECT_FALSE(cvm_unrelate(a, "uses", b));
    EXPECT_EQ(emi_top(0), MSG_CVM_NO_RELATION);
    // The next refusal uses the same message, so one left over from here would let that check pass
    // without a new refusal.
    emi_clear(0);
    EXPECT_FALSE(cvm_delete_predecessor(b, a));
    EXPECT_EQ(emi_top(0), MSG_CVM_NO_RELATION);
    emi_clear(0);
    // A refused removal must leave no trace: both modify times stand where they were set and no
    // event is raised.
    EXPECT_EQ(dbcv_modify_time(a), 5);
    EXPECT_EQ(dbcv_modify_time(b), 5);
    EXPECT_TRUE(events().empty());
    ASSERT_TRUE(cvm_add_predecessor(b, a)) << emi_gettop(0);
    ASSERT_TRUE(cvm_add_predecessor(c, b)) << emi_gettop(0);
    // With the history a, b, c, the first pair would close the ring a, b, c, a. The second would
    // close a ring of two, and the third would make b its own predecessor.
    const std::pair<CVID, CVID> loops[] = {{a, c}, {a, b}, {b, b}};
    for (const auto& [successor, predecessor] : loops) {
        EXPECT_FALSE(cvm_add_predecessor(successor, predecessor));
        EXPECT_EQ(emi_top(0), MSG_CVM_HISTORY_LOOP);
        emi_clear(0);
    }
    // The refused pairs must not have been stored: the history still runs from a to c and not
    // back.
    EXPECT_FALSE(dbre_is_predecessor_of(c, a));
    EXPECT_TRUE(dbre_is_predecessor_of(a, c));
}

TEST_F(CvmTest, RelationCreateTimeWhoseStoreFailsLeavesNoTransactionOpen) {
    CVID a = make("a");
    CVID b = make("b");
    // There is no such relation, so storing the time fails after the call has begun its work.
    EXPECT_FALSE(cvm_set_relation_create_time(a, "nosuch", b, 77));
    // A level left open here would turn all later work into inner levels, whose events wait for an
    // outer commit that never comes.
    EXPECT_FALSE(mgrs_in_tx());
    ASSERT_TRUE(cvm_relate(a, "uses", b));
    // The same call works once the relation exists, which also shows that the earlier failure did
    // not block later changes.
    ASSERT_TRUE(cvm_set_relation_create_time(a, "uses", b, 77)) << emi_gettop(0);
    EXPECT_EQ(dbre_relation_create_time(a, "uses", b), 77);
}

// ---- structure ------------------------------------------------------------------------

TEST_F(CvmTest, UiInfoRoundTripsAnyValue) {
    load_repevent();
    CVID a = make("a");
    MtxScope mtx(MTX_OPEN());
    DVAL v{};
    ASSERT_TRUE(dstr_new_value(mtx.id(), &v, "hello"));
    events();
    ASSERT_TRUE(cvm_set_ui_info(a, &v));
    // The value is stored in serialised form, so "hello" reads back from the database as
    // "l5,hello".
    EXPECT_EQ(dbcv_ui_info(a), str("hello"));
    // The event names only the version and not the new value, so a receiver has to read the value
    // itself.
    EXPECT_EQ(events(), (std::vector<std::string>{"a10:og" + s(a) + ":oq"}));
    // The id 0 names no version, so the call is refused even though the value is good.
    EXPECT_FALSE(cvm_set_ui_info(0, &v));
}

}  // namespace
}  // namespace mgrs_test
