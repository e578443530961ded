// What the managers' tests share: a database with the default model in a
// private home, the virtual machine's object set, and a table of stand-ins
// for the other managers that allows everything and records what it was
// asked. Hook modules written in Taqen are compiled with kiv_tqc and loaded.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../dbi/dbi_fixture.h"
#include "dbi/attr.h"
#include "dbi/bsite.h"
#include "kivdb/create.h"
#include "mgrs/core/method.h"
#include "mgrs/cvm/cvm.h"
#include "tqc/exec/modmgr.h"
#include "tqc/exec/xcon.h"
#include "tqc/value/dstr.h"

namespace mgrs_test {

// The default model's ids.
inline constexpr CVID kModel = 101;
inline constexpr CVID kTypeAsm = 108;
inline constexpr CVID kTypeMcomp = 109;
inline constexpr CVID kMetaCvtype = 111;
inline constexpr CVID kBstypeByName = 123;

// What the stand-ins were asked, in order: "access <cv> <modes>",
// "secur <op> <cv>", "audit <op> <cv>".
struct Record {
    std::vector<std::string> calls;
    // Method attributes by name: the function of the hooks module that
    // serves them (see MgrsTest::hooks).
    std::map<std::string, std::string> methods;
    bool deny_access = false;
    std::string deny_rule;                          // a rule operation that is refused
    std::map<std::string, std::string> type_attrs;  // attr_value answers (strings)
    std::vector<std::string> own_attrs;             // what attributes() answers
    bool has(const std::string& call) const {
        for (const auto& c : calls)
            if (c == call) return true;
        return false;
    }
};
Record& record();

// Installs the stand-ins in the peer table.
void install_standins();

class MgrsTest : public dbi_test::DbiTest {
protected:
    void before_open() override;
    void SetUp() override;
    void TearDown() override;

    // Replaces the stand-ins with the managers themselves: access control,
    // attributes and binding sites, and their methods.
    void install_managers();
    // Compiles a Taqen module and loads it into the object set.
    void load_taqen(const std::string& name, const std::string& source);
    // Loads the hooks module: every method attribute named in record().methods
    // runs its function there with the hook's arguments.
    void hooks(const std::string& source) { load_taqen("hooks", source); }
    // Loads a repevent module that keeps the delivered events; events() reads
    // them as "kind:object:value" texts.
    void load_repevent();
    std::vector<std::string> events();

    // A new version of the type in the default model; its id.
    static CVID make(const std::string& name, const std::string& cvtype = "mcomp",
                     const std::string& version = "1");

    testkit::TempDir work;
};

}  // namespace mgrs_test
