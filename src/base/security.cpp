#include "base/security.h"

#include <unistd.h>

#include <cerrno>

#include "base/path.h"
#include "base/product.h"
#include "emi/console.h"
#include "platform/host.h"
#include "platform/users.h"
#include "platform/volume.h"

namespace {

// All machine state lives in the product home.
std::string state_dir() {
    return Path_AddName(prod_GetHome(), "var");
}

const char* text_or_empty(const char* text) {
    return text ? text : "";
}

// The user id that an owner name stands for: a system user, or an account of
// the home, which acts as the process's user. A group can't own anything here.
std::optional<uid_t> owner_uid(const char* user) {
    auto who = sc_grantee(state_dir(), text_or_empty(user));
    if (!who) return std::nullopt;
    if (who->cls != ScGrantee::User) {
        errno = EINVAL;
        return std::nullopt;
    }
    return static_cast<uid_t>(who->id);
}

bool valid_rights(int rights) {
    if (rights == SC_ACCESS_FULL || rights == SC_ACCESS_READ || rights == SC_ACCESS_CHANGE)
        return true;
    errno = EINVAL;
    return false;
}

bool path_kind(const char* path, int kind) {
    if (path && (kind == SC_OBJ_FILE || kind == SC_OBJ_DIR)) return true;
    errno = EINVAL;
    return false;
}

bool grant(const char* path, const char* account, int rights, bool tree) {
    if (!valid_rights(rights)) return false;
    auto who = sc_grantee(state_dir(), text_or_empty(account));
    return who && sc_add_access(path, *who, static_cast<ScAccess>(rights), tree);
}

bool set_owner(const char* path, const char* user, bool tree) {
    auto uid = owner_uid(user);
    return uid && sc_set_owner(path, *uid, tree);
}

std::string text_of(std::string_view view) {
    return std::string(view);
}

// The root of the machine's registry; prints a failed connection.
int connect(std::string_view machine, RegRoot root, RegKey& out) {
    int rc = reg_connect(machine, state_dir(), root, out);
    if (rc != 0)
        message_print(MSG_DEBUG, "RegConnectRegistry failed, machine name:%s, error:%d\n",
                      text_of(machine).c_str(), rc);
    errno = rc;
    return rc;
}

// Connects and opens the key; prints the failed step.
int open_key(std::string_view machine, RegRoot root, std::string_view key, std::uint32_t access,
             RegKey& out) {
    RegKey top;
    if (int rc = connect(machine, root, top)) return rc;
    int rc = reg_open(top, key, access, out);
    if (rc != 0)
        message_print(MSG_DEBUG, "RegOpenKeyEx failed, Key:%s, error:%d\n", text_of(key).c_str(),
                      rc);
    errno = rc;
    return rc;
}

// Opens the key for one of the security steps, printing "<op> failed, Key:%s"
// with the error when it can't be opened and without when the step fails.
template <typename Step>
bool key_step(const char* op, std::string_view machine, RegRoot root, std::string_view key,
              std::uint32_t access, Step step) {
    RegKey top, handle;
    if (connect(machine, root, top)) return false;
    if (int rc = reg_open(top, key, access, handle)) {
        message_print(MSG_DEBUG, "%s failed, Key:%s, error:%d\n", op, text_of(key).c_str(), rc);
        errno = rc;
        return false;
    }
    if (step(handle)) return true;
    int saved = errno;
    message_print(MSG_DEBUG, "%s failed, Key:%s\n", op, text_of(key).c_str());
    errno = saved;
    return false;
}

bool is_string_type(RegType type) {
    return type == REG_SZ || type == REG_EXPAND_SZ;
}

}  // namespace

bool LoadDll_Load(const char*) {
    return true;
}

// ---- secure objects -------------------------------------------------------

bool Sc_IsObjSecure(const char* path, int kind, int flag, int) {
    return path_kind(path, kind) && sc_is_secure(path, flag != 0);
}

bool Sc_IsObjSecure(const RegKey& key, int flag, int) {
    return sc_is_secure(key.dir().c_str(), flag != 0);
}

bool Sc_MakeObjSecure(const char* path, int kind, int flag, int) {
    return path_kind(path, kind) && sc_make_secure(path, flag != 0, false);
}

bool Sc_MakeObjSecure(const RegKey& key, int flag, int) {
    return sc_make_secure(key.dir().c_str(), flag != 0, false);
}

bool Sc_MakeDirTreeSecure(const char* path, int flag) {
    return path_kind(path, SC_OBJ_DIR) && sc_make_secure(path, flag != 0, true);
}

bool Sc_MakeObjUnsecure(const char* path, int) {
    return path_kind(path, SC_OBJ_FILE) && sc_make_unsecure(path);
}

bool Sc_SetObjOwner(const char* path, int kind, const char*, const char* user) {
    return path_kind(path, kind) && set_owner(path, user, false);
}

bool Sc_SetObjOwner(const RegKey& key, const char*, const char* user) {
    return set_owner(key.dir().c_str(), user, false);
}

bool Sc_SetDirTreeOwner(const char* path, const char*, const char* user) {
    return path_kind(path, SC_OBJ_DIR) && set_owner(path, user, true);
}

bool Sc_AddAccess(const char* path, int kind, int, const char* account, int rights, int) {
    return path_kind(path, kind) && grant(path, account, rights, false);
}

bool Sc_AddAccess(const RegKey& key, int, const char* account, int rights, int) {
    return grant(key.dir().c_str(), account, rights, false);
}

bool Sc_AddAccessDir(const char* dir, const char*, const char* account, int access) {
    return path_kind(dir, SC_OBJ_DIR) && grant(dir, account, access, true);
}

// ---- users ----------------------------------------------------------------

bool OS_CheckUser(const char*, const char* user) {
    auto current = users_current();
    return current && user && *current == user;
}

int OS_IsPrimaryDomainController() {
    return 0;
}
int OS_IsBackupDomainController() {
    return 0;
}

bool OS_IsSystemAccount() {
    return users_is_system_account(prod_GetHome());
}

std::optional<std::string> OS_GetDCName(std::string_view) {
    return host_computer_name();
}
std::optional<std::string> OS_GetPrimaryDCName(std::string_view) {
    return host_computer_name();
}
std::optional<std::string> OS_GetComputerDomain() {
    return host_computer_name();
}

// ---- registry -------------------------------------------------------------

std::optional<std::string> Registry_Read(std::string_view machine, RegRoot root,
                                         std::string_view key, std::string_view name,
                                         std::size_t size) {
    RegKey handle;
    if (open_key(machine, root, key, KEY_READ, handle)) return std::nullopt;
    RegValue value;
    int rc = reg_query(handle, name, value);
    if (rc == 0) {
        std::string& data = value.data;
        if (is_string_type(value.type))
            while (!data.empty() && data.back() == '\0') data.pop_back();
        std::size_t needed = data.size() + (is_string_type(value.type) ? 1 : 0);
        if (needed <= size) return std::move(data);
        rc = ERANGE;
    }
    message_print(MSG_DEBUG, "RegQueryValueEx failed, Key:%s Value:%s, error:%d\n",
                  text_of(key).c_str(), text_of(name).c_str(), rc);
    errno = rc;
    return std::nullopt;
}

bool Registry_Write(std::string_view machine, RegRoot root, std::string_view key,
                    std::string_view name, RegType type, std::string_view data) {
    RegKey handle;
    if (open_key(machine, root, key, KEY_SET_VALUE, handle)) return false;
    int rc = reg_set(handle, name, type, data);
    if (rc == 0) return true;
    message_print(MSG_DEBUG, "RegSsetValueEx failed, Key:%s Value:%s, error:%d\n",
                  text_of(key).c_str(), text_of(name).c_str(), rc);
    errno = rc;
    return false;
}

bool Registry_CreateSecure(std::string_view machine, RegRoot root, std::string_view key,
                           std::uint32_t access, mode_t mode, int* disposition) {
    RegKey top, handle;
    if (connect(machine, root, top)) return false;
    bool created = false;
    int rc = reg_create(top, key, access, mode, handle, &created);
    if (rc != 0) {
        message_print(MSG_DEBUG, "RegCreateKeyEx failed, SubKey:%s, error:%d\n",
                      text_of(key).c_str(), rc);
        errno = rc;
        return false;
    }
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return true;
}

bool Registry_Create(std::string_view machine, RegRoot root, std::string_view key,
                     std::uint32_t access, int* disposition) {
    return Registry_CreateSecure(machine, root, key, access, REG_DEFAULT_MODE, disposition);
}

bool Registry_Delete(std::string_view machine, RegRoot root, std::string_view key) {
    RegKey top;
    if (connect(machine, root, top)) return false;
    int rc = reg_delete(top, key);
    if (rc == 0) return true;
    message_print(MSG_DEBUG, "RegDeleteKey failed, SubKey:%s, error:%d\n", text_of(key).c_str(),
                  rc);
    errno = rc;
    return false;
}

bool Registry_KeyExists(std::string_view machine, RegRoot root, std::string_view key,
                        std::uint32_t access) {
    RegKey top, handle;
    if (connect(machine, root, top)) return false;
    errno = reg_open(top, key, access, handle);
    return errno == 0;
}

bool Registry_ValueExists(std::string_view machine, RegRoot root, std::string_view key,
                          std::uint32_t access, std::string_view name) {
    RegKey top, handle;
    if (connect(machine, root, top)) return false;
    RegValue value;
    errno = reg_open(top, key, access | KEY_QUERY_VALUE, handle);
    if (errno == 0) errno = reg_query(handle, name, value);
    return errno == 0;
}

int Registry_Open(std::string_view machine, RegRoot root, std::string_view key,
                  std::uint32_t access, RegKey& out) {
    return open_key(machine, root, key, access, out);
}

bool Registry_MakeSecure(std::string_view machine, RegRoot root, std::string_view key, int flag) {
    return key_step("Registry_MakeSecure", machine, root, key, WRITE_DAC | READ_CONTROL,
                    [&](const RegKey& k) { return Sc_MakeObjSecure(k, flag, 0); });
}

bool Registry_SetOwner(std::string_view machine, RegRoot root, std::string_view key,
                       const char* domain, const char* user) {
    return key_step("Registry_SetOwner", machine, root, key, WRITE_OWNER,
                    [&](const RegKey& k) { return Sc_SetObjOwner(k, domain, user); });
}

bool Registry_AddAccess(std::string_view machine, RegRoot root, std::string_view key, int flag,
                        const char* account, int rights) {
    return key_step("Registry_AddAccess", machine, root, key, WRITE_DAC,
                    [&](const RegKey& k) { return Sc_AddAccess(k, flag, account, rights, 1); });
}

// ---- volumes --------------------------------------------------------------

std::string winutil_GetRootPath(const char* path) {
    return path ? vol_root(path).value_or("") : "";
}

bool winutil_IsNTFS(const char* path) {
    if (!path || path[0] != '/') return false;
    errno = 0;
    if (vol_is_local_absolute(path)) return true;
    if (errno != 0) winerr_Print("GetVolumeInformation()", errno);
    return false;
}

namespace {

std::optional<double> free_megabytes(const char* path, const char* call) {
    std::optional<std::uint64_t> bytes;
    if (path)
        bytes = vol_free_bytes(path);
    else
        errno = EINVAL;
    if (!bytes) {
        winerr_Print(call, errno);
        return std::nullopt;
    }
    return static_cast<double>(*bytes / 1048576);
}

}  // namespace

std::optional<double> winutil_GetDiskFreeMB(const char* path) {
    message_print(MSG_DEBUG, "Calling GetDiskFreeSpaceEx().\n");
    return free_megabytes(path, "GetDiskFreeSpaceEx()");
}

std::optional<double> winutil_GetDiskFreeMBOld(const char* path) {
    message_print(MSG_DEBUG, "Calling GetDiskFreeSpace().\n");
    if (path && path[0] != '/') {
        errno = EINVAL;
        winerr_Print("GetDiskFreeSpace()", errno);
        return std::nullopt;
    }
    return free_megabytes(path, "GetDiskFreeSpace()");
}

bool winutil_IsFixedDrive(const char* path) {
    return path && vol_is_local_absolute(path);
}
