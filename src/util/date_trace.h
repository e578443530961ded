// Tracing of the date parser: one line on standard output per step while it
// is switched on (KIV_DTP_DEBUG, or the test driver's toggle).
#pragma once

// Whether tracing is on; the driver flips it.
bool& dtp_tracing();
// printf to standard output when tracing is on.
void dtp_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
