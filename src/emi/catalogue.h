// The one message catalogue of every program: rows of (number, stored text),
// in increasing order of number. Each module owns a block of numbers starting
// at a multiple of 100.
#pragma once

#include <span>

struct EmiMessage {
    int msgno;         // unique, greater than 0
    const char* text;  // stored form: "\n" as backslash and n, "%1"... placeholders
};

// Every row, ordered by number.
std::span<const EmiMessage> emi_catalogue();
// The stored text of a message; nullptr when the number has no row.
const char* emi_catalogue_text(int msgno);
