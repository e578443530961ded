// The engine's model on a new database, with the real managers.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include <sqlite3.h>

#include "crfc/rfc.h"
#include "dbi/dbs.h"
#include "emi/emi.h"
#include "kestrion/engine.h"
#include "kestrion/server.h"
#include "kestrion/sqlrt.h"
#include "mgrs/acs/acs.h"
#include "mgrs/am/am.h"
#include "mgrs/bsm/bsm.h"
#include "mgrs/core/engine.h"
#include "mgrs/core/model.h"
#include "mgrs/cvm/dbimod.h"
#include "mgrs_fixture.h"
#include "testkit.h"
#include "tqc/bindings/bindings.h"
#include "tqc/value/dstr.h"

namespace mgrs_test {
namespace {

class ModelTest : public MgrsTest {
protected:
    void SetUp() override {
        MgrsTest::SetUp();
        if (HasFatalFailure()) return;
        mgrs_install_managers();
        // The engine's status table.
        ASSERT_TRUE(acs_init_access({{"working", kWorking},
                                     {"integrate", 0x24D},
                                     {"released", 0x35D},
                                     {"builtin", 221},
                                     {"new", 225}},
                                    {{"submit", kWorking, 0x24D},
                                     {"release", 0x24D, 0x35D},
                                     {"reject", 0x24D, kWorking},
                                     {"rework", 0x35D, kWorking}}))
            << emi_gettop(0);
    }
    void TearDown() override {
        acs_enable(false);
        MgrsTest::TearDown();
    }

    static constexpr int kWorking = 0x161;

    // Installs the model with its security rules in force and acts as user
    // in role; the model, or 0 after the failed step's test failure.
    CVID install_secured_as(const char* user, const char* role) {
        CVID m = model_install();
        EXPECT_GT(m, 0) << emi_gettop(0);
        if (m <= 0) return 0;
        bool secured = acs_init_secur(model_admin_cv());
        EXPECT_TRUE(secured) << emi_gettop(0);
        if (!secured) return 0;
        acs_enable(true);
        Rfc_set_perm_user(user);
        Rfc_set_perm_role(role);
        return m;
    }

#if defined(KIV_ENGINE_OPS)
    // Loads the engine's command module, the kiv commands as the engine runs
    // them, with the C calls it reaches.
    void load_kivcmd() {
        static const bool registered = [] {
            Dbi_register_ccalls();
            acs_register_ccalls();
            model_register_ccalls();
            bindings_register_emi();
            return true;
        }();
        (void)registered;
        const std::string dir = std::filesystem::path(KIV_ENGINE_OPS).parent_path().string();
        load_taqen("kivcmd", testkit::read_file(dir + "/../../taqen/eislib/kivcmd.tq"));
    }
#endif

    // The own string attribute of a version, "" when it has none.
    static std::string own_text(CVID cv, const std::string& name) {
        MtxScope mtx(MTX_OPEN());
        DVAL v{};
        if (!am_attr_exists(cv, name, false)) return "";
        EXPECT_TRUE(am_attr_value(cv, name, false, false, mtx.id(), &v)) << emi_gettop(0);
        return is_init(&v) && dval_get_gnrcbt(&v) == BT_STRING ? dstr_getstr(&v) : "";
    }
    // Commits a statement through a connection of its own, as another
    // engine on the database would.
    static void commit_elsewhere(const std::string& sql) {
        auto file = kst::db_find_file("tsrv", "proj1");
        ASSERT_TRUE(file);
        std::string opened;
        sqlite3* db = kst::engine_open(*file, nullptr, &opened);
        ASSERT_NE(db, nullptr) << opened;
        char* err = nullptr;
        int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
        std::string text = err != nullptr ? err : "";
        sqlite3_free(err);
        sqlite3_close(db);
        ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << text;
    }
    static std::int64_t count(const std::string& sql) {
        std::int64_t n = -1;
        EXPECT_TRUE(sqlrt_select_into(sql, {}, {SqlOut(n)})) << sql;
        return n;
    }
};

TEST_F(ModelTest, InstallsTypesRolesAndAStaticModelOnce) {
    CVID m = model_install();
    ASSERT_GT(m, 0) << emi_gettop(0);
    EXPECT_TRUE(cvm_is_model(m));
    EXPECT_EQ(acs_cv_status_name(m), "released");
    CVID project = cvm_type_by_name(m, "cvtypes", "project");
    ASSERT_GT(project, 0);
    EXPECT_EQ(dbcv_supertype(project), 108);
    EXPECT_TRUE(cvm_is_asm(project));
    for (const char* t : {"dir", "symlink", "ascii", "asm", "mcomp"})
        EXPECT_GT(cvm_type_by_name(m, "cvtypes", t), 0) << t;
    EXPECT_EQ(cvm_type_by_name(m, "attypes", "string"), 118);
    EXPECT_EQ(cvm_type_by_name(m, "bstypes", "by_name"), 123);
    EXPECT_EQ(model_install(), m);  // found, not made again
    // The roles come from the administration version.
    CVID admin = model_admin_cv();
    ASSERT_GT(admin, 0);
    MtxScope mtx(MTX_OPEN());
    DVAL roles{};
    ASSERT_TRUE(am_attr_value(admin, "role_definitions", true, true, mtx.id(), &roles))
        << emi_gettop(0);
    EXPECT_EQ(std::string(dstr_getstr(&roles)), model_role_definitions());
    ASSERT_TRUE(acs_init_secur(admin)) << emi_gettop(0);
    EXPECT_EQ(acs_privileges_by_role("kiv_admin") & 0x2000, 0x2000);
    EXPECT_EQ(acs_privileges_by_role("developer") & 0x2000, 0);
    EXPECT_NE(acs_privileges_by_role("developer"), 0);
}

TEST_F(ModelTest, ProjectsOfTheModelAreAssembliesAndFilesAreNot) {
    CVID m = model_install();
    ASSERT_GT(m, 0) << emi_gettop(0);
    CVID p = cvm_create("kiv", "project", "demo", "1", m);
    ASSERT_GT(p, 0) << emi_gettop(0);
    EXPECT_TRUE(cvm_is_asm(p));
    CVID f = cvm_create("kiv", "ascii", "readme.txt", "1", m);
    ASSERT_GT(f, 0) << emi_gettop(0);
    EXPECT_FALSE(cvm_is_asm(f));
    EXPECT_EQ(cvm_model(f), m);
}

TEST_F(ModelTest, ARolledBackStatusIsNotAnsweredFromACache) {
    CVID m = model_install();
    ASSERT_GT(m, 0) << emi_gettop(0);
    CVID f = cvm_create("kiv", "ascii", "f", "1", m);
    ASSERT_GT(f, 0) << emi_gettop(0);
    EXPECT_EQ(acs_cv_status(f), kWorking);
    {
        MgrsTx tx;
        ASSERT_TRUE(acs_set_status(f, "integrate")) << emi_gettop(0);
        EXPECT_EQ(acs_cv_status(f), 0x24D);
        tx.cancel();
    }
    EXPECT_EQ(acs_cv_status(f), kWorking);
}

// Every type of the model gives its new versions the first status
// working, and from there only the transitions go.
TEST_F(ModelTest, EveryTypeStartsItsVersionsWorking) {
    CVID m = model_install();
    ASSERT_GT(m, 0) << emi_gettop(0);
    auto types = cvm_model_types(m, "cvtypes");
    ASSERT_TRUE(types);
    ASSERT_EQ(types->size(), 12u);
    for (CVID t : *types) EXPECT_EQ(own_text(t, "dflt_status"), "working") << t;
    for (const char* cvtype : {"project", "dir", "symlink", "ascii"}) {
        CVID cv = cvm_create("kiv", cvtype, std::string("first_") + cvtype, "1", m);
        ASSERT_GT(cv, 0) << cvtype << ": " << emi_gettop(0);
        EXPECT_EQ(acs_cv_status_name(cv), "working") << cvtype;
    }
}

// A database whose model was installed before its types had a first status
// and before working was private gets both the first time an engine opens
// it: the level mark, the first statuses, and the new code of working on
// every version that held the old one. Later opens change nothing.
TEST_F(ModelTest, AnOlderModelIsBroughtUpToDateOnce) {
    CVID m = model_install();
    ASSERT_GT(m, 0) << emi_gettop(0);
    CVID f = cvm_create("kiv", "ascii", "old.c", "1", m);
    ASSERT_GT(f, 0) << emi_gettop(0);
    ASSERT_TRUE(sqlrt_exec_immediate(
        "delete from attrib where name = 'dflt_status' or name = 'model_level'"));
    ASSERT_TRUE(
        sqlrt_exec_immediate("update compver set status = '367' where id = " + std::to_string(f)));
    dbs_uncache();
    mgrs_uncache_managers();
    EXPECT_EQ(model_install(), m) << emi_gettop(0);
    EXPECT_EQ(dbcv_status(f).value_or(""), std::to_string(kWorking));
    EXPECT_EQ(count("select count(*) from attrib where name = 'dflt_status'"), 12);
    EXPECT_EQ(count("select count(*) from attrib where name = 'model_level'"), 1);
    EXPECT_EQ(model_install(), m) << emi_gettop(0);
    EXPECT_EQ(count("select count(*) from attrib where name = 'dflt_status'"), 12);
}

// Working is private: its owner and the administrator's role may change a
// working version in every way, anybody else may only read it.
TEST_F(ModelTest, AWorkingVersionIsItsOwners) {
    CVID m = install_secured_as("ann", "developer");
    ASSERT_GT(m, 0);
    CVID mine = cvm_create("kiv", "ascii", "mine.c", "1", m);
    ASSERT_GT(mine, 0) << emi_gettop(0);
    MtxScope mtx(MTX_OPEN());
    DVAL text{};
    ASSERT_TRUE(dstr_new_value(mtx.id(), &text, "bob"));
    dval_set_generic(&text, true);

    Rfc_set_perm_user("bob");
    CVID bobs = cvm_create("kiv", "project", "bobs", "1", m);
    ASSERT_GT(bobs, 0) << emi_gettop(0);
    BSID site = bsm_create("t", bobs, 123, "kiv/ascii/mine.c", 0);
    ASSERT_GT(site, 0) << emi_gettop(0);
    DVAL read{};
    EXPECT_TRUE(am_attr_value(mine, "owner", false, false, mtx.id(), &read)) << emi_gettop(0);
    struct Refusal {
        const char* what;
        std::function<bool()> op;
    } refusals[] = {
        {"write", [&] { return am_attr_create(mine, "purpose", mtx.id(), 118, &text); }},
        {"owner", [&] { return am_attr_set_value(mine, "owner", mtx.id(), &text); }},
        {"status", [&] { return cvm_set_status(mine, "integrate"); }},
        {"derive", [&] { return cvm_derive(mine, m, "kiv", "ascii", "mine.c", "2", true) > 0; }},
        {"bind", [&] { return bsm_bind(site, bobs, mine); }},
        {"delete", [&] { return cvm_delete(mine); }},
    };
    for (const auto& r : refusals) {
        EXPECT_FALSE(r.op()) << r.what;
        EXPECT_NE(emi_gettop(0).find("Don't have '"), std::string::npos)
            << r.what << ": " << emi_gettop(0);
        emi_clear(0);
    }
    EXPECT_EQ(acs_cv_status_name(mine), "working");
    EXPECT_EQ(dbcv_owner(mine).value_or(""), "ann");

    // The administrator's role passes; so does the owner.
    Rfc_set_perm_role("kiv_admin");
    EXPECT_TRUE(am_attr_create(mine, "purpose", mtx.id(), 118, &text)) << emi_gettop(0);
    Rfc_set_perm_user("ann");
    Rfc_set_perm_role("developer");
    EXPECT_TRUE(cvm_set_status(mine, "integrate")) << emi_gettop(0);
}

// A rebind in a kind directory changes what a type name stands for, and
// the type cache answers the new type from then on.
TEST_F(ModelTest, ATypeReplacedByARebindIsWhatItsNameFinds) {
    CVID m = model_install();
    ASSERT_GT(m, 0) << emi_gettop(0);
    CVID old = cvm_type_by_name(m, "cvtypes", "ascii");
    ASSERT_GT(old, 0);
    CVID replacement = cvm_dflt_create("kiv", "cvtype", "ascii", "2", m);
    ASSERT_GT(replacement, 0) << emi_gettop(0);
    CVID dir = cvm_identify("kiv", "mcomp", "cvtypes", "1");
    ASSERT_GT(dir, 0);
    auto sites = cvm_binding_sites(dir);
    ASSERT_TRUE(sites);
    BSID at = 0;
    for (BSID s : *sites)
        if (dbbs_bound_child(s, m) == old) at = s;
    ASSERT_GT(at, 0);
    ASSERT_TRUE(bsm_rebind(at, m, replacement)) << emi_gettop(0);
    EXPECT_EQ(cvm_type_by_name(m, "cvtypes", "ascii"), replacement);
    CVID f = cvm_create("kiv", "ascii", "typed.c", "1", m);
    ASSERT_GT(f, 0) << emi_gettop(0);
    EXPECT_EQ(cvm_type_cv(f), replacement);
}

#if defined(KIV_ENGINE_OPS)
// A kiv command whose commit fails answers its failure alone: the name of
// the version it would have made is not printed.
TEST_F(ModelTest, AKivCommandWhoseCommitFailsPrintsNothing) {
    load_kivcmd();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_GT(model_install(), 0) << emi_gettop(0);
    auto run = [](std::vector<std::string_view> words) {
        std::vector<std::string> answer;
        EXPECT_TRUE(
            interp_callf(&answer, "kivcmd", "run", {std::span<const std::string_view>(words)}))
            << emi_gettop(0);
        return answer;
    };
    EXPECT_EQ(run({"create", "made.c"}), (std::vector<std::string>{"0", "o:made.c:1:ascii:kiv"}));
    sqlrt_inject({.sqlcode = -255, .match = "commit work"});
    auto refused = run({"create", "lost.c"});
    sqlrt_clear_injections();
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused[0], "1");
    for (std::size_t i = 1; i < refused.size(); ++i)
        EXPECT_FALSE(refused[i].starts_with("o:")) << refused[i];
    EXPECT_EQ(cvm_identify("kiv", "ascii", "lost.c", "1"), CVID_NULL);
}

// Another engine releases a version after a call asked whether anything
// changed and before the call's command writes: the command's transaction
// asks again once it holds the write lock, and the released version is
// refused the change. A command that only reads takes no lock.
TEST_F(ModelTest, AReleaseBetweenACallsQuestionAndItsWriteHolds) {
    load_kivcmd();
    if (HasFatalFailure() || IsSkipped()) return;
    CVID m = install_secured_as("ann", "developer");
    ASSERT_GT(m, 0);
    auto run = [](std::vector<std::string_view> words) {
        std::vector<std::string> answer;
        EXPECT_TRUE(
            interp_callf(&answer, "kivcmd", "run", {std::span<const std::string_view>(words)}))
            << emi_gettop(0);
        return answer;
    };
    ASSERT_EQ(run({"create", "race.c"}).at(0), "0");
    ASSERT_EQ(run({"set", "race.c", "note", "a"}).at(0), "0");
    ASSERT_EQ(run({"get", "race.c", "status"}), (std::vector<std::string>{"0", "o:working"}));
    CVID cv = cvm_identify("kiv", "ascii", "race.c", "1");
    ASSERT_GT(cv, 0);
    {
        DbsCallScope call;  // the served call asks as it begins: nothing changed
        commit_elsewhere("update compver set status = '" + std::to_string(0x35D) +
                         "' where id = " + std::to_string(cv));
        // A value changed (its checks come before the change's own level)
        // and a value made.
        for (std::string_view attr : {"note", "purpose"}) {
            auto answer = run({"set", "race.c", attr, "b"});
            ASSERT_FALSE(answer.empty());
            EXPECT_EQ(answer[0], "1") << attr;
        }
    }
    EXPECT_EQ(own_text(cv, "note"), "a");
    EXPECT_FALSE(am_attr_exists(cv, "purpose", false));
    EXPECT_EQ(run({"get", "race.c", "status"}), (std::vector<std::string>{"0", "o:released"}));
}
#endif

// The roles are read from the database like everything else: a role that
// another engine defines can be taken from the next call on.
TEST_F(ModelTest, RolesFollowAnotherEnginesCommits) {
    CVID m = install_secured_as("ann", "developer");
    ASSERT_GT(m, 0);
    EXPECT_FALSE(acs_set_role("tester"));
    emi_clear(0);
    {
        DbsCallScope call;  // nothing changed: the tables stay
        EXPECT_FALSE(acs_set_role("tester"));
        emi_clear(0);
    }
    // Stored texts carry their length first.
    const std::string roles =
        own_text(model_admin_cv(), "role_definitions") + "tester = PRIVILEGE_CREATE_OBJECTS\n";
    commit_elsewhere(
        "update attrib set textval = 'l" + std::to_string(roles.size()) + "," + roles +
        "' where name = 'role_definitions' and is_attr_of = " + std::to_string(model_admin_cv()));
    DbsCallScope call;
    EXPECT_TRUE(acs_set_role("tester")) << emi_gettop(0);
    EXPECT_EQ(Rfc_get_perm_role(), "tester");
}

TEST_F(ModelTest, NeedsTheStatusTableFirst) {
    ASSERT_TRUE(acs_init_access({{"working", 0x16F}}, {}));
    EXPECT_EQ(model_install(), 0);
    EXPECT_EQ(emi_top(0), MSG_ACS_UNKNOWN_STATUS);
    EXPECT_EQ(model_cv(), 0);
}

}  // namespace
}  // namespace mgrs_test
