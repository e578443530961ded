// The registry of this machine: a tree of keys below five predefined roots,
// each key holding named, typed values.
//
// It is kept in the home's state directory: every key is a directory below
// <state>/registry/<root name>, named by its folded and escaped name, and its
// values are one file in that directory, replaced atomically while the
// directory is locked. Readers take no lock. Key and value names ignore
// letter case and keep the case they were written with. A key's security is
// its directory's owner and mode bits, so the system enforces it; a new key
// takes the owner of its parent.
//
// Every operation returns 0 or an errno value: ENOENT no such key or value,
// EACCES the rights are not granted, EINVAL a bad name, ENOTEMPTY a key with
// subkeys, EHOSTUNREACH another machine, EIO a damaged value file, or what the
// file system reported. Nothing here prints.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

enum RegRoot : int {
    HKEY_CLASSES_ROOT,
    HKEY_CURRENT_USER,
    HKEY_LOCAL_MACHINE,
    HKEY_USERS,
    HKEY_CURRENT_CONFIG,
};

enum RegType : std::uint32_t {
    REG_NONE = 0,
    REG_SZ = 1,
    REG_EXPAND_SZ = 2,
    REG_BINARY = 3,
    REG_DWORD = 4,
    REG_MULTI_SZ = 7,
    REG_QWORD = 11,
};

// Access rights of a key handle.
inline constexpr std::uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr std::uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr std::uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr std::uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr std::uint32_t KEY_NOTIFY = 0x0010;
inline constexpr std::uint32_t KEY_CREATE_LINK = 0x0020;
inline constexpr std::uint32_t KEY_DELETE = 0x00010000;
inline constexpr std::uint32_t READ_CONTROL = 0x00020000;
inline constexpr std::uint32_t WRITE_DAC = 0x00040000;
inline constexpr std::uint32_t WRITE_OWNER = 0x00080000;
inline constexpr std::uint32_t KEY_READ =
    READ_CONTROL | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;
inline constexpr std::uint32_t KEY_WRITE = READ_CONTROL | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
inline constexpr std::uint32_t KEY_ALL_ACCESS = 0x000F003F;

// The mode of a key created without security attributes.
inline constexpr mode_t REG_DEFAULT_MODE = 0755;

// The name of a root, such as "HKEY_LOCAL_MACHINE".
const char* reg_root_name(RegRoot root);

// An open key: which key it is, where it is kept and the rights granted when
// it was opened. It holds no system resource.
class RegKey {
public:
    RegKey() = default;
    bool is_open() const { return !dir_.empty(); }
    RegRoot root() const { return root_; }
    // The key's path below its root as it was asked for ("" for a root).
    const std::string& path() const { return path_; }
    // The directory that holds the key; its owner and mode are the key's security.
    const std::string& dir() const { return dir_; }
    std::uint32_t access() const { return access_; }

private:
    friend RegKey reg_root(std::string_view, RegRoot);
    friend int reg_open(const RegKey&, std::string_view, std::uint32_t, RegKey&);
    friend int reg_create(const RegKey&, std::string_view, std::uint32_t, mode_t, RegKey&, bool*);
    RegRoot root_ = HKEY_LOCAL_MACHINE;
    std::string path_;
    std::string dir_;
    std::uint32_t access_ = 0;
};

struct RegValue {
    RegType type = REG_NONE;
    std::string data;  // the bytes as written, terminators included
};

// The predefined key of a root of the registry kept in state_dir.
RegKey reg_root(std::string_view state_dir, RegRoot root);
// The predefined key of a root on a machine: machine names this machine
// (host_is_local) or EHOSTUNREACH, since only this machine's registry is kept.
int reg_connect(std::string_view machine, std::string_view state_dir, RegRoot root, RegKey& out);

// Opens an existing key below parent ("\"-separated; "" is parent itself)
// with the rights asked for.
int reg_open(const RegKey& parent, std::string_view subkey, std::uint32_t access, RegKey& out);
// Opens the key, creating it and its missing parents with mode; *created
// (when given) tells whether the key itself was made.
int reg_create(const RegKey& parent, std::string_view subkey, std::uint32_t access, mode_t mode,
               RegKey& out, bool* created = nullptr);
// Deletes a key below parent with its values; it must have no subkeys.
int reg_delete(const RegKey& parent, std::string_view subkey);

// Reads a value of a key opened with KEY_QUERY_VALUE ("" is the default value).
int reg_query(const RegKey& key, std::string_view name, RegValue& out);
// Writes a value of a key opened with KEY_SET_VALUE, replacing one of the same name.
int reg_set(const RegKey& key, std::string_view name, RegType type, std::string_view data);
