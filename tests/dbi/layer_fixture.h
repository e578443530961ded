// The session fixture with the schema version row, whose accelerated-key
// lists start unloaded, for the tests of relations, attributes, binding
// sites and accelerated keys.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "dbi/accattr.h"
#include "dbi_fixture.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"
#include "util/mtx.h"

namespace layer_test {

using dbi_test::status_text;

// The serialised text of a string value.
inline std::string str_text(std::string_view s) {
    MtxScope mtx(mtx_open(__FILE__, __LINE__));
    DVAL cell{};
    EXPECT_TRUE(dstr_new_value(mtx.id(), &cell, s));
    return dutl_dval2text(&cell);
}

class LayerTest : public dbi_test::DbiTest {
protected:
    // Control rows written before the session opens (id, text).
    virtual std::vector<std::pair<int, std::string>> control_rows() { return {{3, "0114"}}; }

    void before_open() override {
        for (const auto& [id, text] : control_rows())
            ASSERT_TRUE(sqlrt_exec_static("insert into control (id, nextid, info) values (?, 0, ?)",
                                          {id, text}))
                << status_text();
    }
    void SetUp() override {
        dbu_unload_acc_keys();
        DbiTest::SetUp();
    }
    void TearDown() override {
        DbiTest::TearDown();
        dbu_unload_acc_keys();
    }

    static std::int64_t count(const std::string& sql, const SqlInputs& in = {}) {
        std::int64_t n = -1;
        EXPECT_TRUE(sqlrt_select_into(sql, in, {SqlOut(n)})) << sql << ": " << status_text();
        return n;
    }
};

}  // namespace layer_test
