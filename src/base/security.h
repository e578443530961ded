// Security, user, registry and volume services.
//
// Registry operations reach the registry of this machine kept in the product
// home (platform/registry.h); another machine's registry fails. Secure
// objects are files, directories and registry keys guarded by owner and mode
// bits (platform/secure.h); accounts are the home's own and the system's
// users (platform/users.h), and domains are ignored. Volume facts are judged
// at a path's nearest existing parent (platform/volume.h).
//
// Failures return false, nullopt or a non-zero code after the debug
// messages listed with each group; the reason is also left in errno. Nothing
// is pushed on the error-message stack.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/registry.h"
#include "platform/secure.h"

// ---- The security services ----------------------------------------------

// The security and user services are part of this library, so there is
// nothing to load: always true. Kept for the start-up code that asks.
bool LoadDll_Load(const char* dir);

// What a security operation is applied to.
enum ScObjectKind : int {
    SC_OBJ_FILE = 0,
    SC_OBJ_DIR = 1,
    SC_OBJ_REGKEY = 2,  // passed as an open key (the RegKey overloads)
};

// Secure means that the object grants nothing to others, nor to its group
// unless flag is non-zero. A secure directory guards everything below it.
// The value argument is what the callers of each kind pass (1 for a
// directory, 0 for a file or key); the mode bits have no use for it.
bool Sc_IsObjSecure(const char* path, int kind, int flag, int value);
bool Sc_IsObjSecure(const RegKey& key, int flag, int value);
bool Sc_MakeObjSecure(const char* path, int kind, int flag, int value);
bool Sc_MakeObjSecure(const RegKey& key, int flag, int value);
// Secures a directory and everything below it (links are passed by).
bool Sc_MakeDirTreeSecure(const char* path, int flag);
// Gives others and the group back what the umask allows; value is 0.
bool Sc_MakeObjUnsecure(const char* path, int value);

// Makes the user the owner: a system user, or an account of the home, which
// stands for the process's own user. The domain is ignored.
bool Sc_SetObjOwner(const char* path, int kind, const char* domain, const char* user);
bool Sc_SetObjOwner(const RegKey& key, const char* domain, const char* user);
bool Sc_SetDirTreeOwner(const char* path, const char* domain, const char* user);

// Grants an account or group the access right (ScAccess: 0 full control, 1
// read, 2 change). flag is the caller's and has no use for mode bits; keyflag
// is 0 for a file or directory, 1 for a key.
bool Sc_AddAccess(const char* path, int kind, int flag, const char* account, int rights,
                  int keyflag);
bool Sc_AddAccess(const RegKey& key, int flag, const char* account, int rights, int keyflag);
// Grants the account the access right on the directory and everything below it.
bool Sc_AddAccessDir(const char* dir, const char* domain, const char* account, int access);

// True when the process runs as that user (a system login name; the domain
// is ignored).
bool OS_CheckUser(const char* domain, const char* user);
// Domains are ignored, so this machine never is a domain controller: 0.
int OS_IsPrimaryDomainController();
int OS_IsBackupDomainController();
// True when the process runs as the superuser and the superuser is not the
// home's administrator (the owner of the product home).
bool OS_IsSystemAccount();
// Every domain is this machine's own: its computer name; nullopt when that
// can't be had.
std::optional<std::string> OS_GetDCName(std::string_view domain);
std::optional<std::string> OS_GetPrimaryDCName(std::string_view domain);
std::optional<std::string> OS_GetComputerDomain();

// ---- The registry -------------------------------------------------------
//
// machine is empty for this machine. Each step that fails prints its debug
// message: "RegConnectRegistry failed, machine name:%s, error:%d",
// "RegOpenKeyEx failed, Key:%s, error:%d", "RegQueryValueEx failed, Key:%s
// Value:%s, error:%d", "RegSsetValueEx failed, Key:%s Value:%s, error:%d",
// "RegCreateKeyEx failed, SubKey:%s, error:%d", "RegDeleteKey failed,
// SubKey:%s, error:%d" and those of the security steps. The error numbers
// are errno values.

enum RegDisposition : int {
    REG_CREATED_NEW_KEY = 1,
    REG_OPENED_EXISTING_KEY = 2,
};

// A value's data: a string value without its terminator (one stored with
// length 0 is ""), other types as stored. Fails when the key can't be opened
// for reading, the value is missing, or it doesn't fit size bytes (a string
// with its terminator).
std::optional<std::string> Registry_Read(std::string_view machine, RegRoot root,
                                         std::string_view key, std::string_view name,
                                         std::size_t size);
// Writes a value of an existing key (the key is not created).
bool Registry_Write(std::string_view machine, RegRoot root, std::string_view key,
                    std::string_view name, RegType type, std::string_view data);
// Creates the key, with mode as its security, or opens it when it exists;
// *disposition (when given) tells which.
bool Registry_CreateSecure(std::string_view machine, RegRoot root, std::string_view key,
                           std::uint32_t access, mode_t mode, int* disposition);
bool Registry_Create(std::string_view machine, RegRoot root, std::string_view key,
                     std::uint32_t access, int* disposition);
// Deletes a key that has no subkeys.
bool Registry_Delete(std::string_view machine, RegRoot root, std::string_view key);
// True when the key opens with the access; prints only a failed connection.
bool Registry_KeyExists(std::string_view machine, RegRoot root, std::string_view key,
                        std::uint32_t access);
// True when the key opens (access plus query rights) and holds the value.
bool Registry_ValueExists(std::string_view machine, RegRoot root, std::string_view key,
                          std::uint32_t access, std::string_view name);
// Opens the key: 0, or the error number.
int Registry_Open(std::string_view machine, RegRoot root, std::string_view key,
                  std::uint32_t access, RegKey& out);
// Secure the key / make the user its owner / grant an account a right, as
// the Sc_ operations do for a key; "Registry_MakeSecure failed, Key:%s"
// (with ", error:%d" when the key could not be opened) and the like on failure.
bool Registry_MakeSecure(std::string_view machine, RegRoot root, std::string_view key, int flag);
bool Registry_SetOwner(std::string_view machine, RegRoot root, std::string_view key,
                       const char* domain, const char* user);
bool Registry_AddAccess(std::string_view machine, RegRoot root, std::string_view key, int flag,
                        const char* account, int rights);

// ---- Volume facts -------------------------------------------------------

// The mount point of the path's file system; "" when it can't be found.
std::string winutil_GetRootPath(const char* path);
// True for an absolute path on a local file system; a failed query reports
// "GetVolumeInformation()" with the system's error text.
bool winutil_IsNTFS(const char* path);
// The free space of the path's volume in whole megabytes; a failure reports
// "GetDiskFreeSpaceEx()" (or "GetDiskFreeSpace()") with the system's error text.
std::optional<double> winutil_GetDiskFreeMB(const char* path);
// The same for absolute paths only.
std::optional<double> winutil_GetDiskFreeMBOld(const char* path);
// True for an absolute path on a local file system.
bool winutil_IsFixedDrive(const char* path);
