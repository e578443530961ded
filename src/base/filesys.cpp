#include "base/filesys.h"

#include <cerrno>

#include "base/security.h"
#include "emi/console.h"
#include "platform/fs.h"

bool FileSys_MakeDirSecure(const char* path, int flag) {
    return Sc_MakeObjSecure(path, SC_OBJ_DIR, flag, 1);
}

bool FileSys_MakeFileSecure(const char* path, int flag) {
    return Sc_MakeObjSecure(path, SC_OBJ_FILE, flag, 0);
}

bool FileSys_MakeDirTreeSecure(const char* path, int flag) {
    return Sc_MakeDirTreeSecure(path, flag);
}

bool FileSys_MakeUnsecure(const char* path) {
    return Sc_MakeObjUnsecure(path, 0);
}

bool FileSys_IsDirSecure(const char* path, int flag) {
    return Sc_IsObjSecure(path, SC_OBJ_DIR, flag, 1);
}

bool FileSys_IsFileSecure(const char* path, int flag) {
    return Sc_IsObjSecure(path, SC_OBJ_FILE, flag, 0);
}

bool FileSys_SetDirOwner(const char* path, const char* domain, const char* user) {
    return Sc_SetObjOwner(path, SC_OBJ_DIR, domain, user);
}

bool FileSys_SetFileOwner(const char* path, const char* domain, const char* user) {
    return Sc_SetObjOwner(path, SC_OBJ_FILE, domain, user);
}

bool FileSys_AddAccessDir(const char* dir, const char* domain, const char* account, int access) {
    return Sc_AddAccessDir(dir, domain, account, access);
}

bool FileSys_AddAccess(const char* path, int flag, const char* account, int rights) {
    return Sc_AddAccess(path, SC_OBJ_FILE, flag, account, rights, 0);
}

bool FileSys_MakeSecureDir(const char* path, int flag) {
    if (!path || !fs_mkdir(path, 0700)) {
        int err = path ? errno : EINVAL;
        message_print(MSG_OUT, "CreateDirectory failed (%d).\n", err);
        errno = err;
        return false;
    }
    return FileSys_MakeDirSecure(path, flag);
}
