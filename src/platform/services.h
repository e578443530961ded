// Services: the programs a home runs on behalf of everyone.
//
// A service is a record <state>/services/<name>: its display name, the
// command that starts it, the command that stops it, the command that tells
// whether it runs (exit 0: running), the account it runs as and the state it
// was last put in. The start command does its work and ends, leaving the
// service running; the stop command likewise. While a command runs the
// record says so with the pid of the process that ran it, so that a record
// left behind by a process that died is seen as settled.
//
// Failures return false or nullopt and leave the reason in errno (ENOENT no
// such service, EINVAL a bad name or command, EEXIST a name taken); nothing
// here prints.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class SvcState : int { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

struct SvcRecord {
    std::string name, display;
    std::vector<std::string> start, stop, query;
    std::string account;
    SvcState state = SvcState::Stopped;
    pid_t pending_pid = 0;  // the process running the start or stop command
};

// A usable service name: not empty, no "/", "\", blank or control character,
// not "." or "..".
bool services_valid_name(std::string_view name);

std::optional<SvcRecord> services_read(std::string_view state_dir, std::string_view name);
// Records a new service (stopped); a start command is required.
bool services_create(std::string_view state_dir, const SvcRecord& record);
// Forgets the service's record (it is not stopped here).
bool services_delete(std::string_view state_dir, std::string_view name);
// Changes the account a service runs as.
bool services_set_account(std::string_view state_dir, std::string_view name,
                          std::string_view account);

// The service's state now: a pending command of a live process, else what
// its query command says, else the recorded state.
std::optional<SvcState> services_query(std::string_view state_dir, std::string_view name);

// What one start or stop command did.
struct SvcRun {
    int status = 0;  // its wait status
    std::string output;
};
// Runs the start command with args added; the service is start-pending while
// it runs, running after exit 0 and stopped otherwise. nullopt when the
// command could not be run.
std::optional<SvcRun> services_start(std::string_view state_dir, std::string_view name,
                                     const std::vector<std::string>& args);
// Runs the stop command (none: nothing to run); stopped after exit 0, else
// as it was before.
std::optional<SvcRun> services_stop(std::string_view state_dir, std::string_view name);
