// Running other programs: Windows-style command lines built from a program
// and its arguments, commands run and waited for (plain, with their output
// captured, or with their output streams sent to files), and pipelines whose
// last output goes to a file.
//
// A command line is split back into its arguments by the rules that built it
// and the program runs from that vector, never through a shell; a program
// without "/" is looked up in PATH. Children inherit the standard input and
// whatever standard stream is not redirected, and no other descriptor.
//
// Wait statuses: the exit code times 256 (exit code 3 gives 768). A child
// killed by signal s gives PROCESS_SIGNALED | s << 8, a value that no exit
// gives and that is not 0 however it is read.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

inline constexpr int PROCESS_SIGNALED = PLAT_SIGNALED;
// The errno of a command that could not be run (a missing program, an output
// file that cannot be created, an empty command line).
inline constexpr int PROCESS_ENORUN = 1;

// The command line of a program and its arguments: the program, joined below
// dir with Path_AddName unless dir is empty, then each argument after one
// blank; a part that is empty or holds a blank or tab is quoted, and double
// quotes are escaped, so that splitting the line gives back exactly these parts.
std::string Process_MakeCommand(std::string_view dir, std::string_view program,
                                std::initializer_list<std::string_view> args);
std::string Process_MakeCommand(std::string_view dir, std::string_view program,
                                std::span<const std::string> args);

// Runs the command line and waits: the wait status, or -1 with errno
// PROCESS_ENORUN when it cannot be started.
int Process_Run(std::string_view command);
// The same for a program (first element) and its argument vector, unquoted.
int Process_RunArgv(const std::vector<std::string>& argv);
// Process_Run with standard output and standard error written to files
// created anew; a null path leaves the stream as the caller's, and one path
// given twice receives both streams. An output file that cannot be created
// means the command is not started (-1, errno PROCESS_ENORUN).
int Process_RunRedirect(std::string_view command, const char* out, const char* err);
// Runs the command with standard output and standard error captured together
// and returns the text once the command has ended (errno 0); nullopt with
// errno PROCESS_ENORUN when it cannot be started.
std::optional<std::string> Process_RunCapture(std::string_view command);

// Starts the commands as a pipeline: each one's standard output feeds the
// next one's standard input, the first reads the caller's standard input and
// the last writes the output file (created or truncated; a null path: the
// caller's standard output); standard error is the caller's. The process ids
// of the commands started go to pids, in order. Returns at once, without
// waiting: the caller waits for every id in pids (plat_wait), also after a
// failure. False, with a message on standard error, when the output file or
// a pipe cannot be made or a command cannot be started; a command is only
// started once its output is ready, so a failure leaves earlier commands
// reading or writing a closed pipe, and they end.
bool Process_RunPipeline(const std::vector<std::string>& commands, const char* output,
                         std::vector<pid_t>& pids);
