// Source input stack: the character source of tokenizers. Up to 20 inputs
// (files or zero-terminated text buffers) are stacked; the top one is read
// a character at a time, with unlimited push-back, and when it is exhausted
// reading goes on in the input below (as after an included file). Every
// input tracks its line, its column and the text of its current and previous
// line for error reports.
//
// A handle that is not a live stack is a caller bug and fails an assertion.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/mtx.h"

enum SrcType : int {
    SRC_FILE = 0,   // a file path, read byte by byte
    SRC_BUF = 1,    // the caller's zero-terminated text, used in place
    SRC_NCBUF = 2,  // the same; kept apart for callers that tell them apart
};

inline constexpr int SRC_MAXLEVELS = 20;

struct src_stack;
using SRCID = src_stack*;
inline constexpr SRCID SRCID_BAD = nullptr;

// A new stack (in a context of its own, a child of parent unless parent is
// MTXID_BAD) with the input pushed; SRCID_BAD when the input cannot be
// pushed (message 401 for a file that cannot be opened).
SRCID srcinp_open(SrcType type, const char* source, std::string_view name, int line, int column,
                  MTXID parent);
// Makes a new input current. At the 21st input the whole stack is closed and
// message 400 pushed; a name the name table refuses closes it too; a file
// that cannot be opened pushes 401 and leaves the stack as it was. False on
// every failure.
bool srcinp_push(SRCID src, SrcType type, const char* source, std::string_view name, int line,
                 int column);
// Closes the current input; the characters pushed back into the inputs
// below it stay theirs.
bool srcinp_pop(SRCID src);
// Pops every input and frees the stack.
bool srcinp_close(SRCID src);

// The next character (a byte value, 1 to 255), or 0 when every input is
// exhausted. Exhausted inputs are popped on the way.
int srcinp_getc(SRCID src);
// Pushes a character back into the current input and undoes its tracking
// (only the last tab and the last newline can be undone exactly). False when
// no input is open.
bool srcinp_ungetc(SRCID src, int chr);
// Up to n characters, up to and including a newline.
std::string srcinp_gets(SRCID src, int n);

// Line and column of the current input (of the first input once the stack
// is empty); the setters need an open input.
int srcinp_get_line(SRCID src);
int srcinp_get_column(SRCID src);
void srcinp_set_line(SRCID src, int line);
void srcinp_set_column(SRCID src, int column);

// Name id of the current input (0 for none), its name, the name of an id.
int srcinp_get_nameid(SRCID src);
std::optional<std::string> srcinp_get_name(SRCID src);
std::optional<std::string> srcinp_name_of(SRCID src, int id);
// Names the current input; an empty name gives it the first input's id.
bool srcinp_set_name(SRCID src, std::string_view name);

// The text of the current line read so far, and of the line before it.
std::string srcinp_get_linetext(SRCID src);
std::string srcinp_get_prevline(SRCID src);
// Number of inputs open.
int srcinp_depth(SRCID src);
