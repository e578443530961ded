// The trace stream of the messaging layer: lines prefixed by a time stamp,
// written to standard error while the trace switch (RFC_DUMP) is on, each
// flushed at once with the flush switch (FORCE_RFC_DUMP). Frames shown in
// the trace have the arguments of secret-carrying calls masked.
#pragma once

#include <string>
#include <string_view>

namespace rfc_detail {
extern bool trace_switch;
}

// The trace switch and the flush switch.
inline bool rfc_trace_on() {
    return rfc_detail::trace_switch;
}
void rfc_set_trace(bool on);
void rfc_set_trace_flush(bool on);

// A trace line, whatever the switch says; callers use rfc_trace.
void rfc_trace_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A trace line, only while the switch is on. The hot paths of every call
// trace several lines, so the switch is read in line and the arguments are
// not even evaluated while it is off.
#define rfc_trace(...) (rfc_trace_on() ? rfc_trace_line(__VA_ARGS__) : void())
// A line on the trace stream whatever the switch says.
void rfc_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A frame as the trace shows it: control bytes escaped, the arguments of a
// request for a secret-carrying function (and the payload of a reply marked
// secret) replaced by "<masked>", cut after 400 characters.
std::string rfc_frame_for_trace(std::string_view frame, bool secret_reply = false);
// True when module:function carries a password, key or token in its arguments
// or its result.
bool rfc_is_secret_call(std::string_view module, std::string_view function);
// Bytes as printable text: control and non-ASCII bytes as \xNN, cut to max.
std::string rfc_printable(std::string_view bytes, std::size_t max = 400);
