// Logs of programs that run without a console of their own (an engine
// started for a user, the user-interface process): their standard output and
// standard error are appended to a log file in the user's home directory and
// their standard input reads the null device. The redirection is of the
// process's descriptors, so programs started afterwards write into the same
// log. The trace switch KIV_TRACE is set for the programs started later.
#pragma once

#include <string>
#include <string_view>

// The engine log: log as it stands when given (not null, not empty), else
// "kiv_eng.log" for the engine "Primary" (in any case) and "kiv_eng2.log"
// for any other, in the current user's home directory, or in "." when the
// home is unknown.
std::string log_GetEngineLogName(const char* log, std::string_view engine);
// The user-interface log: log when given, else "kiv_ui.log" in the same place.
std::string log_GetUiLogName(const char* log);

// Appends standard error, then standard output, to the file (created when
// missing) and reopens standard input on the null device. False at the
// first step that fails, the earlier steps staying done; a failure after
// the file was opened is reported on standard error as it then is.
bool log_Redirect(const char* path);
bool log_RedirectEngine(const char* log, std::string_view engine);
bool log_RedirectUi(const char* log);

// Sets KIV_TRACE to the value for this process and the programs it starts;
// a null value changes nothing. False when the variable cannot be set.
bool log_SetTrace(const char* value);
