// The message catalogue: the text of every numbered message, one row each,
// read from the rows that also name the messages (emi/catalogue.inc).
#include "emi/catalogue.h"

#include <algorithm>
#include <array>

namespace {

constexpr std::array kRows = std::to_array<EmiMessage>({
#define EMI_MESSAGE(name, msgno, text) {(msgno), (text)},
#include "emi/catalogue.inc"
#undef EMI_MESSAGE
});

constexpr bool ordered_and_unique() {
    if (kRows.front().msgno <= 0) return false;
    for (std::size_t i = 1; i < kRows.size(); ++i) {
        if (kRows[i - 1].msgno >= kRows[i].msgno) return false;
    }
    return true;
}
// Lookup is a binary search, so a row added out of order must not build.
static_assert(ordered_and_unique(), "catalogue rows must be in increasing order of number");

}  // namespace

std::span<const EmiMessage> emi_catalogue() {
    return kRows;
}

const char* emi_catalogue_text(int msgno) {
    auto it = std::lower_bound(kRows.begin(), kRows.end(), msgno,
                               [](const EmiMessage& row, int n) { return row.msgno < n; });
    return it != kRows.end() && it->msgno == msgno ? it->text : nullptr;
}
