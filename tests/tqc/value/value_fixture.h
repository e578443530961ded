// A memory context per test and short ways to build and show values.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "emi/emi.h"
#include "tqc/value/dutl.h"
#include "tqc/value/dval.h"

class ValueTest : public ::testing::Test {
protected:
    void SetUp() override {
        emi_clear(0);
        dval_reset_tmps();
    }
    void TearDown() override { emi_clear(0); }

    // Reads a text form that must be valid and consumed whole.
    DVAL read(std::string_view text, bool raw = false) {
        DVAL d{};
        const char* end =
            raw ? dutl_raw2dval(ctx.id(), text, &d) : dutl_asc2dval(ctx.id(), text, &d);
        EXPECT_NE(end, nullptr) << text << " -> message " << emi_top(0);
        if (end != nullptr) {
            EXPECT_EQ(end, text.data() + text.size()) << text;
        }
        return d;
    }
    // The message number a failing read pushes (0 when it succeeded).
    int read_error(std::string_view text, bool raw = false) {
        emi_clear(0);
        DVAL d{};
        MtxScope scratch(MTX_OPEN());
        const char* end =
            raw ? dutl_raw2dval(scratch.id(), text, &d) : dutl_asc2dval(scratch.id(), text, &d);
        int top = emi_top(0);
        emi_clear(0);
        return end == nullptr ? top : 0;
    }
    static std::string text(const DVAL& d) { return dutl_dval2text(&d); }
    std::string raw(const DVAL& d) {
        DSTR* s = dutl_dval2raw(ctx.id(), nullptr, &d);
        return std::string(dstr_view(s));
    }
    DVAL str(std::string_view s) {
        DVAL d{};
        EXPECT_TRUE(dstr_new_value(ctx.id(), &d, s));
        return d;
    }
    static DVAL num(int v) { return dval_scalar(BT_INTEGER, v); }

    MtxScope ctx{MTX_OPEN()};
};
