// The services and accounts that kivsrv asks about, on the home's own files.
//
// A service is a record var/services/<name> of the home: the command that
// starts it and the command that stops it, and whether it was last started
// or stopped. The database server's service starts the server through its
// start tool, which ends once the server runs. Accounts and groups are the
// home's account file (platform/users.h); domains are not kept, so the
// domain operations fail with a message. Only this machine can be reached.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Windows error numbers that the service operations return.
inline constexpr int SVC_OK = 0;
inline constexpr int SVC_INVALID_DATA = 13;
inline constexpr int SVC_NOT_FOUND = 1060;
inline constexpr int SVC_CANNOT_ACCEPT = 1061;
inline constexpr int SVC_EXISTS = 1073;
inline constexpr int SVC_TIMEOUT = 1053;
inline constexpr int SVC_NO_MACHINE = 1722;

struct ServiceRecord {
    std::string name, display;
    std::vector<std::string> start, stop;  // the commands
    std::string account;
    bool running = false;
};

std::optional<ServiceRecord> OS_ReadService(std::string_view name);
// Creates the record; binary path and start command are required.
int OS_CreateService(std::string_view machine, std::string_view name, std::string_view display,
                     const std::vector<std::string>& start, const std::vector<std::string>& stop,
                     std::string_view account);
// Stops the service and removes its record.
int OS_DeleteService(std::string_view machine, std::string_view name);
// Runs the start command with the arguments added; true when it ended with 0.
bool OS_StartService(std::string_view machine, std::string_view name,
                     const std::vector<std::string>& args);
// The same, already running counting as success: 0, or 1062 when the start failed.
int OS_StartServiceWait(std::string_view machine, std::string_view name, int wait,
                        const std::vector<std::string>& args);
// Runs the stop command; a service that is not running is stopped already.
int OS_StopService(std::string_view machine, std::string_view name, int wait);
int OS_IsServiceRunning(std::string_view machine, std::string_view name, bool& running);
// The service's state: SERVICE_STOPPED or SERVICE_RUNNING; false after a
// debug message when there is no such service.
inline constexpr int SERVICE_STOPPED = 1;
inline constexpr int SERVICE_RUNNING = 4;
bool OS_GetServiceStatus(std::string_view machine, std::string_view name, int& state);
// A service's logon password is kept by nobody here: the account's is changed.
int OS_ChangeServicePassword(std::string_view machine, std::string_view name,
                             std::string_view password);

// True when the process runs as the home's administrator.
bool User_IsAdministrator();
// True when the account ("domain\user" or "user") belongs to the home's
// local group; "Administrators" also holds the home's administrator.
bool User_IsUserInLocalGroup(std::string_view user, std::string_view group);
bool User_IsCurrentUserInLocalGroup(std::string_view group);
// Domains cannot be reached: false after a warning.
bool User_IsUserInGlobalGroup(std::string_view user, std::string_view group,
                              std::string_view domain);
bool User_IsCurrentUserInGlobalGroup(std::string_view group, std::string_view domain);
// True when the account belongs to the local Administrators group; a domain
// is refused with a warning.
bool User_GetAdministratorsGroupName(std::string_view user, std::optional<std::string_view> domain);
// Adds an account with its groups to the home (0, or an errno value).
int User_AddUser(std::string_view name, std::string_view password,
                 const std::vector<std::string>& groups);
bool User_UserExists(std::string_view name);
