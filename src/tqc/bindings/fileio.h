// The tqcio module: standard I/O streams for Taqen code, whole-file reads
// and writes, console line input that keeps serving remote calls while it
// waits, timestamped log output and a few byte utilities.
//
// Streams reach Taqen as checked handles: small integers into a table of
// open streams. 1, 2 and 3 are standard input, output and error; a handle
// never names two streams, so a closed or made-up one is refused with a
// message (3908) instead of touching whatever stream took its place.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

struct CCALLREC;

inline constexpr int TQCIO_STDIN = 1;
inline constexpr int TQCIO_STDOUT = 2;
inline constexpr int TQCIO_STDERR = 3;

// Files this size or larger are not read into memory.
inline constexpr long long TQCIO_MAX_FILE = 999999999;

// Adds the module's table to the master list.
void bindings_register_tqcio();

// ---- checked handles ----------------------------------------------------------
// Refuses the running C call: pushes 3908 with the binding's name and the
// detail, and makes the guarded binding fail once its function returns.
void bindings_refuse(const CCALLREC& rec, std::string_view detail);
// True once bindings_refuse ran since the last bindings_refused_reset.
bool bindings_refused();
void bindings_refused_reset();

// Takes ownership of an open stream; its handle (never 0).
int Tqcio_stream_add(FILE* fp);
// The stream of a handle, or nullptr after bindings_refuse.
FILE* Tqcio_stream_get(const CCALLREC& rec, int handle);

// ---- C functions used by other subsystems ------------------------------------------
// The personal log stream when a personal log file is set and can be opened
// and fp is standard output or standard error; otherwise fp itself.
FILE* Tqcio_redirect_stream(FILE* fp);
// "mm/dd/yyyy HH:MM:SS (ms) ": the line prefix of every log.
std::string Tqcio_log_timestamp();
// Writes the text to the (redirected) stream with a timestamp before every
// line, then flushes it.
void Tqcio_log_message_impl(FILE* fp, std::string_view text);
// The name expanded and normalised as a path.
std::string Tqcio_map_file_name(std::string_view name);
// The whole file as text; "" when it is missing, unreadable or too big
// (the last with a message on standard error).
std::string Tqcio_read_file_impl(const char* path);
// Sets the personal log file (opened for appending on first use).
void Tqcio_set_personal_logfile(std::string_view name);

// ---- byte utilities -------------------------------------------------------------
// The sum of the file's bytes modulo 256; 0 when it cannot be read.
int Tqcio_checksum(const char* path);
// Counts the pairs of equal bytes of a and b (with count false: 1 at the
// first pair), in a's order.
int Tqcio_scan_bnry(std::string_view a, std::string_view b, bool count);
// The ELF symbol hash with each character taken as a signed byte.
int Tqcio_fileName_hash(std::string_view text);
