// The database tree's owner and mode bits.
#include "mgrs/cvm/dbfperm.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "base/filesys.h"
#include "base/security.h"
#include "svc/adminrec.h"

namespace {

void say(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace

bool dbfperm_check_owner(std::string_view path) {
    auto info = prodadm_ReadAdminUserInfo();
    if (!info) {
        say("Cannot get admin user data!!\n");
        return false;
    }
    if (info->user.empty()) {
        say("Cannot get admin user name!!\n");
        return false;
    }
    const passwd* pw = getpwnam(info->user.c_str());
    if (pw == nullptr) {
        say("Cannot get SID for admin user!!\n");
        return false;
    }
    std::string dir(path);
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) {
        say("GetFileSecurity failed for file [" + dir + "] with error #" + std::to_string(errno) +
            ".\n");
        return false;
    }
    if (st.st_uid != pw->pw_uid && st.st_uid != 0) return false;
    return FileSys_IsDirSecure(dir.c_str(), 0);
}

bool dbfperm_set_owner(std::string_view path) {
    auto info = prodadm_ReadAdminUserInfo();
    if (!info || info->user.empty()) {
        say("Cannot get kiv user name!!\n");
        return false;
    }
    std::string dir(path);
    if (!Sc_SetDirTreeOwner(dir.c_str(), info->domain.c_str(), info->user.c_str())) {
        say("Cannot make kiv user as the owner of " + dir + "!!\n");
        return false;
    }
    return FileSys_MakeDirTreeSecure(dir.c_str(), 0);
}
