// The services and accounts that kivsrv asks about, on the home's own files.
//
// A service is the platform's service record (platform/services.h) in the
// home's var: the commands that start, stop and query it, and the state it
// was last put in. The database server's service starts the server through
// its start tool, which ends once the server runs, and asks the status tool
// whether it runs. Accounts and groups are the home's account files
// (platform/users.h). Only this machine can be reached: another machine or
// domain fails with a message and the Windows code of a missing domain
// controller or machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Windows error numbers that the service and account operations return.
inline constexpr int SVC_OK = 0;
inline constexpr int SVC_ACCESS_DENIED = 5;
inline constexpr int SVC_INVALID_DATA = 13;
inline constexpr int SVC_GEN_FAILURE = 31;
inline constexpr int SVC_INVALID_PARAMETER = 87;
inline constexpr int SVC_TIMEOUT = 1053;
inline constexpr int SVC_NOT_FOUND = 1060;
inline constexpr int SVC_CANNOT_ACCEPT = 1061;
inline constexpr int SVC_NOT_ACTIVE = 1062;
inline constexpr int SVC_EXISTS = 1073;
inline constexpr int SVC_NO_MACHINE = 1722;
inline constexpr int NERR_LOOKUP_FAILED = 2115;
inline constexpr int NERR_GROUP_NOT_FOUND = 2220;
inline constexpr int NERR_USER_NOT_FOUND = 2221;
inline constexpr int NERR_GROUP_EXISTS = 2223;
inline constexpr int NERR_USER_EXISTS = 2224;
inline constexpr int NERR_DC_NOT_FOUND = 2453;
inline constexpr int ACCOUNT_SID_NOT_FOUND = -6;

// Service states, as Windows numbers them.
inline constexpr int SERVICE_STOPPED = 1;
inline constexpr int SERVICE_START_PENDING = 2;
inline constexpr int SERVICE_STOP_PENDING = 3;
inline constexpr int SERVICE_RUNNING = 4;
inline constexpr int SERVICE_ACCEPT_STOP = 1;

// Wait counts are seconds; 0 waits not at all, -1 without limit.
inline constexpr int SVC_WAIT_FOREVER = -1;

struct ServiceRecord {
    std::string name, display;
    std::vector<std::string> start, stop, query;  // the commands
    std::string account;
    bool running = false;  // as last recorded
};

// An open service of this machine.
struct ServiceHandle {
    std::string name;
};
struct ServiceStatus {
    int current_state = 0;  // SERVICE_STOPPED ...
    int controls_accepted = 0;
    int exit_code = 0;
};

std::optional<ServiceRecord> OS_ReadService(std::string_view name);
// Creates the record; the name and the start command are required.
int OS_CreateService(std::string_view machine, std::string_view name, std::string_view display,
                     const std::vector<std::string>& start, const std::vector<std::string>& stop,
                     std::string_view account, const std::vector<std::string>& query = {});
// Stops the service (waiting up to 30 seconds, the result ignored) and
// removes its record; a service already gone counts as deleted.
int OS_DeleteService(std::string_view machine, std::string_view name);
// Runs the start command with the arguments added; true when it ended with 0.
bool OS_StartService(std::string_view machine, std::string_view name,
                     const std::vector<std::string>& args);
// Starts the service, one already running counting as success; with a wait
// count waits while it is start-pending. 0 when it runs, 1062 when it
// stopped, 1053 when the count ran out while it was starting.
int OS_StartServiceWait(std::string_view machine, std::string_view name, int wait,
                        const std::vector<std::string>& args);
// Opens a service of this machine: 0, 1722 for another machine, 1060 for
// a service that does not exist.
int OS_OpenService(std::string_view machine, std::string_view name, ServiceHandle& out);
// Sends the stop control and waits up to wait seconds for the service to
// stop. A service that is not running is stopped already (0); one still
// starting gives 1061; a refused control is waited out; with wait 0 the
// result is 0 at once, else 0 once stopped or 1053 when the count ran out.
int OS_StopServiceWait(const ServiceHandle& service, int wait);
// Opens the service and stops it with OS_StopServiceWait.
int OS_StopService(std::string_view machine, std::string_view name, int wait);
// Clears the status and fills it with the service's state now; false when
// the service cannot be queried.
bool OS_QueryStatus(const ServiceHandle& service, ServiceStatus& status);
int OS_IsServiceRunning(std::string_view machine, std::string_view name, bool& running);
// The service's state (SERVICE_STOPPED ...); false after a message when
// there is no such service.
bool OS_GetServiceStatus(std::string_view machine, std::string_view name, int& state);
// Changes the logon password of the service's account, keeping everything
// else; 2221 when the account does not exist.
int OS_ChangeServicePassword(std::string_view machine, std::string_view name,
                             std::string_view password);

// True when the process runs as the home's administrator.
bool User_IsAdministrator();
// True when the account ("domain\user" or "user") belongs to the home's
// local group; "Administrators" also holds the home's administrator.
bool User_IsUserInLocalGroup(std::string_view user, std::string_view group);
bool User_IsCurrentUserInLocalGroup(std::string_view group);
// True when the account belongs to the group of the domain, spelt exactly;
// only this computer can be the domain's controller: for another domain
// false after a warning.
bool User_IsUserInGlobalGroup(std::string_view user, std::string_view group,
                              std::string_view domain);
bool User_IsCurrentUserInGlobalGroup(std::string_view group, std::string_view domain);
// True when the account belongs to the local Administrators group; a domain
// is refused with a warning.
bool User_GetAdministratorsGroupName(std::string_view user, std::optional<std::string_view> domain);

// Account maintenance. A domain (given, or the part of a "domain\user"
// name before the backslash) must be this computer: any other gives 2453.
// The results are Windows codes: 0, 2220 / 2221 for an unknown group or
// account, 2223 / 2224 for a name taken, 87 for a bad name.
int User_AddUser(std::string_view name, std::string_view password,
                 const std::vector<std::string>& groups = {});
int User_AddGroup(std::optional<std::string_view> domain, std::string_view group,
                  std::string_view comment);
int User_DeleteGroup(std::optional<std::string_view> domain, std::string_view group);
// Adds an existing account to a group (one it is in already: 0); an
// unknown account gives 2115.
int User_AddUserToLocalGroup(std::string_view user, std::string_view group);
int User_AddUserToGlobalGroup(std::string_view user, std::string_view group,
                              std::string_view domain);
// 0 when the account exists, 2221 when not.
int User_UserExists(std::string_view user, std::optional<std::string_view> domain = {});
// Grants one right; -6 when the account cannot be found.
int User_AddAccountRight(std::string_view user, std::string_view right);
// Removes every right of the account (of this computer's policy, or of
// the domain's).
int User_RemoveAccountRight(std::string_view user);
int User_RemoveAllAccountRights(std::string_view user, std::optional<std::string_view> domain);
// Removes the account's rights, then the account.
int User_DeleteUser(std::string_view user, std::optional<std::string_view> domain = {});
