#include <gtest/gtest.h>

#include <cstring>

#include "emi/catalogue.h"
#include "emi/emi.h"

namespace {

TEST(Catalogue, OrderedUniquePositive) {
    auto rows = emi_catalogue();
    ASSERT_FALSE(rows.empty());
    EXPECT_GT(rows.front().msgno, 0);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_LT(rows[i - 1].msgno, rows[i].msgno) << rows[i].msgno;
    }
    for (const EmiMessage& row : rows) {
        ASSERT_NE(row.text, nullptr) << row.msgno;
        EXPECT_EQ(std::strchr(row.text, '\n'), nullptr) << row.msgno;
        EXPECT_EQ(emi_catalogue_text(row.msgno), row.text);
    }
}

TEST(Catalogue, HoldsEveryBlockFromItsFirstRow) {
    const int blocks[][2] = {
        {100, 101},     {400, 401},     {1200, 1203},   {1400, 1405},   {1500, 1503},
        {2500, 2500},   {2900, 2913},   {3000, 3005},   {3900, 3907},   {4100, 4100},
        {4300, 4313},   {4400, 4405},   {4500, 4504},   {4900, 4902},   {5000, 5001},
        {5300, 5301},   {5400, 5400},   {6500, 6554},   {7100, 7125},   {7200, 7214},
        {7700, 7724},   {7800, 7807},   {8500, 8501},   {10500, 10545}, {13500, 13511},
        {13600, 13605}, {13700, 13710}, {13900, 13972}, {14100, 14114}, {14200, 14202},
        {14300, 14322}, {14500, 14528}, {14600, 14613}, {14700, 14703}, {14800, 14805},
        {15400, 15400}, {15800, 15802}, {17000, 17005}, {17300, 17300},
    };
    for (const auto& b : blocks) {
        EXPECT_NE(emi_catalogue_text(b[0]), nullptr) << b[0];
        EXPECT_NE(emi_catalogue_text(b[1]), nullptr) << b[1];
    }
    // Every row lies in a module's block of 100, which starts with its first
    // row; modules add rows at the end of their block.
    for (const EmiMessage& row : emi_catalogue()) {
        EXPECT_NE(emi_catalogue_text(row.msgno / 100 * 100), nullptr) << row.msgno;
    }
}

TEST(Catalogue, TextsAsStored) {
    EXPECT_STREQ(emi_catalogue_text(101), "Out of memory");
    EXPECT_STREQ(emi_catalogue_text(6521),
                 "IP address specified in KIV_IP_ALT (%1) is too long.\\nCorrect format is "
                 "nnn.nnn.nnn.nnn.\\nUsing defalut IP address.");
    EXPECT_STREQ(emi_catalogue_text(14518), "Oracle:  %1\t\t(Function %2).");
    EXPECT_STREQ(emi_catalogue_text(17300), "Binding site descriptor cannot be null.");
}

TEST(Catalogue, AddressSizeMessageTakesArguments) {
    EXPECT_EQ(emi_get(0, 6523, {"511", "host:1234"}),
              "RFC address exceeds its maximun size of 511 bytes.\n   (host:1234).");
}

}  // namespace
