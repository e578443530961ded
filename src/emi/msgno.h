// The names of the catalogue's messages: what a push names, in place of its
// number. Each name is made from its row in emi/catalogue.inc, so the number
// behind a name is the one the catalogue prints.
#pragma once

enum EmiMsgNo : int {
#define EMI_MESSAGE(name, msgno, text) name = (msgno),
#include "emi/catalogue.inc"
#undef EMI_MESSAGE
};
