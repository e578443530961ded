// Plain console output (as opposed to numbered messages): one formatting
// routine and one replaceable output function. The type chooses the stream,
// the prefix and whether the text is shown at all.
#pragma once

#include <cstdarg>

enum MessageType : int {
    MSG_DEBUG = 0,    // standard error, only when KIV_DEBUG is set
    MSG_OUT = 1,      // standard output
    MSG_WARNING = 2,  // standard error, "WARNING:  "
    MSG_ERROR = 3,    // standard error, "ERROR:  "
    MSG_FATAL = 4,    // standard error, "FATAL ERROR:  "
    MSG_PLAIN = 5,    // standard error, no prefix
    MSG_WIDE = 6,     // add to any of the above for wide text (written as UTF-8)
};

// Receives each finished text with its type; the text is only lent.
using message_output_fn = void (*)(const char* text, int type);

// Formats printf-style and hands the text to the current output function.
void message_print(int type, const char* format, ...) __attribute__((format(printf, 2, 3)));
void message_vprint(int type, const char* format, va_list args);
// The same for wide formats (types 6 to 11); the text is handed on as UTF-8.
void message_print_w(int type, const wchar_t* format, ...);
// Copies a text file to the output function in chunks of 1025 characters:
// full chunks without a prefix (type 1 stays 1, debug stays debug, others
// become 5), the last, possibly empty, one with the caller's type. An
// unopenable file gives "Could not open file %s\n" as an error. CR before LF
// is dropped.
void message_print_file(int type, const char* path);
// The same for a UTF-8 file, in chunks of 1025 characters (not bytes); full
// chunks are 7 for 7, 6 for 6, 11 for 8 to 10, else 5. A malformed byte
// reads as U+FFFD.
void message_print_file_w(int type, const char* path);
// Replaces the output function (nullptr: the default); returns the one it replaced.
message_output_fn message_set_output(message_output_fn fn);
// Writes the text as its type says, then flushes both streams. KIV_DEBUG is
// read at the first call and kept for the life of the process.
void message_default_output(const char* text, int type);
// Prints text, ": " and the system's description of an errno value as a
// debug message; 0, or 1 (and a fallback text) when the system has none.
int winerr_Print(const char* text, int code);
