// Secure files and directories: thin forwarders to the security services
// (base/security.h), whose results they pass back unchanged.
#pragma once

// Secures a directory / a file; flag keeps the group's access.
bool FileSys_MakeDirSecure(const char* path, int flag);
bool FileSys_MakeFileSecure(const char* path, int flag);
// Secures a directory and everything below it.
bool FileSys_MakeDirTreeSecure(const char* path, int flag);
// Gives back what securing took.
bool FileSys_MakeUnsecure(const char* path);
// True when the directory / file is secure.
bool FileSys_IsDirSecure(const char* path, int flag);
bool FileSys_IsFileSecure(const char* path, int flag);
// Makes the user the owner of a directory / a file; the domain is ignored.
bool FileSys_SetDirOwner(const char* path, const char* domain, const char* user);
bool FileSys_SetFileOwner(const char* path, const char* domain, const char* user);
// Grants an account the access right (0 full control) on a directory tree.
bool FileSys_AddAccessDir(const char* dir, const char* domain, const char* account, int access);
// Grants an account or group the access right (0 full control) on a file.
bool FileSys_AddAccess(const char* path, int flag, const char* account, int rights);
// Creates the directory (mode 0700, so it is never open to others) and
// secures it. When it cannot be made, prints "CreateDirectory failed (%d).\n"
// with the errno on standard output and fails.
bool FileSys_MakeSecureDir(const char* path, int flag);
