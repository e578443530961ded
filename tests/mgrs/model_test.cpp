// The engine's model on a new database, with the real managers.
#include <gtest/gtest.h>

#include "emi/emi.h"
#include "mgrs/acs/acs.h"
#include "mgrs/am/am.h"
#include "mgrs/core/engine.h"
#include "mgrs/core/model.h"
#include "mgrs_fixture.h"
#include "tqc/value/dstr.h"

namespace mgrs_test {
namespace {

class ModelTest : public MgrsTest {
protected:
    void SetUp() override {
        MgrsTest::SetUp();
        if (HasFatalFailure()) return;
        mgrs_install_managers();
        ASSERT_TRUE(acs_init_access({{"working", 0x16F},
                                     {"integrate", 0x24D},
                                     {"released", 0x35D},
                                     {"builtin", 221},
                                     {"new", 225}},
                                    {{"submit", 0x16F, 0x24D}}))
            << emi_gettop(0);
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
    {
        MgrsTx tx;
        ASSERT_TRUE(acs_set_status(f, "working")) << emi_gettop(0);
        EXPECT_EQ(acs_cv_status(f), 0x16F);
        tx.cancel();
    }
    EXPECT_EQ(acs_cv_status(f), 225);
}

TEST_F(ModelTest, NeedsTheStatusTableFirst) {
    ASSERT_TRUE(acs_init_access({{"working", 0x16F}}, {}));
    EXPECT_EQ(model_install(), 0);
    EXPECT_EQ(emi_top(0), 7104);
    EXPECT_EQ(model_cv(), 0);
}

}  // namespace
}  // namespace mgrs_test
