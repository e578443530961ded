// The error-message stack: every failure is reported by pushing a numbered
// message (severity, source position, code, catalogue number, arguments);
// a boundary prints it, hands it back or drops it. Tags limit an operation to
// the messages pushed since the tag was made; tag 0 means the whole stack.
//
// The stack uses the plain heap, never memory contexts, so that reporting
// works when contexts fail. One stack per process, no locks.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "emi/msgno.h"

// The severities a message is pushed with. The stack gives them no meaning
// beyond choosing the output handler; the hosts print 0 to 2 with the prefixes
// "Fatal: ", "Serious: " and "Warning: " and 3 and 4 without one.
enum EmiSeverity : int {
    EMI_FATAL = 0,    // the process stops once it is printed
    EMI_SERIOUS = 1,  // the program or the database is not as it should be
    EMI_WARNING = 2,  // an operation failed or was refused: the common case
    EMI_INFO = 3,     // detail under another message
    EMI_NOTICE = 4,   // a state change or a line of output that needs no action
};

inline constexpr int EMI_SEVFIRST = EMI_FATAL;
inline constexpr int EMI_SEVLAST = EMI_NOTICE;
inline constexpr int EMI_SEVNONE = 5;  // emi_topsev when nothing is above the tag
inline constexpr int EMI_MAXARGS = 25;

using EmiArgs = std::initializer_list<std::string_view>;

// Pushes a message; the file name and the arguments are copied.
void emi_push(int sev, const char* file, int line, int code, int msgno, EmiArgs args = {});
// Inserts a message as the oldest one above the tag (the bottom for tag 0).
void emi_append(int tag, int sev, const char* file, int line, int code, int msgno,
                EmiArgs args = {});
// Push and append with the caller's source position and code 0.
#define EMI_PUSH(sev, msgno, ...) emi_push((sev), __FILE__, __LINE__, 0, (msgno), {__VA_ARGS__})
#define EMI_APPEND(tag, sev, msgno, ...) \
    emi_append((tag), (sev), __FILE__, __LINE__, 0, (msgno), {__VA_ARGS__})

// Removes the top message above the tag and returns its number; 0 when none.
int emi_pop(int tag);
// The number of the top message above the tag, 0 when none.
int emi_top(int tag);
// The severity of the top message above the tag, EMI_SEVNONE when none.
int emi_topsev(int tag);
// True when no message is above the tag.
bool emi_empty(int tag);
// Pops every message above the tag without printing; returns 0.
int emi_clear(int tag);
// Prints the top message above the tag through its severity's handler and pops
// it: 0 for an empty stack, 4 when nothing is above the tag, else the handler's
// result (0, or -1 when the message could not be printed).
int emi_print_top(int tag);
// Prints and pops every message above the tag, newest first; 0, or -1 when any
// print failed.
int emi_flush(int tag);
// The formatted text of the top message above the tag, cut to 507 characters
// and " ..." beyond 512; empty when there is none.
std::string emi_gettop(int tag);
// Formats a catalogue message without touching the stack, cut to size
// characters when size > 0; nullopt when the number has no text.
std::optional<std::string> emi_get(std::size_t size, int msgno, EmiArgs args = {});

// A tag recording the current top; 0 when it cannot be allocated.
int etag_new();
// Removes a tag; unknown numbers are ignored.
void etag_delete(int tag);

// Makes a tag for a scope and deletes it at the end.
class EmiTag {
  public:
    EmiTag() : tag_(etag_new()) {}
    EmiTag(const EmiTag&) = delete;
    EmiTag& operator=(const EmiTag&) = delete;
    ~EmiTag() { etag_delete(tag_); }
    int tag() const { return tag_; }
    operator int() const { return tag_; }

  private:
    int tag_;
};

// Output handlers, one stack per severity over a default that writes the text
// and "\n" to standard error (-1 when that write fails). An output function
// returns 0 or -1.
using EMI_FUNCP = int (*)(int sev, int code, const char* text);
using EmiInitFn = int (*)();  // -1 for failure
using EmiCleanupFn = int (*)();

void hndl_push(int sev, const char* file, int line, EMI_FUNCP output, EmiInitFn init,
               EmiCleanupFn cleanup);
// Restores the previous handler and returns the clean-up's result; 0 and no
// change for the default.
int hndl_pop(int sev);

int emi_default_sev0(int sev, int code, const char* text);
int emi_default_sev1(int sev, int code, const char* text);
int emi_default_sev2(int sev, int code, const char* text);
int emi_default_sev3(int sev, int code, const char* text);
int emi_default_sev4(int sev, int code, const char* text);
