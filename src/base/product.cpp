#include "base/product.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/env.h"
#include "base/path.h"
#include "base/pref.h"
#include "base/process.h"
#include "base/security.h"
#include "emi/console.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/process.h"

namespace {

constexpr std::string_view kDefaultRelease = "5.0.1";
constexpr std::string_view kDefaultBuildnum = "0000";
constexpr std::string_view kKstKeyFormat = "SOFTWARE\\KESTRION\\Kestline\\%s\\Environment";
constexpr std::size_t kKstServerNameMax = 18;

constexpr std::string_view kCopyrightLines[] = {
    "CM Braidwell configuration management.",
    "Copyright (C) Marrowind. All rights reserved.",
};

constexpr std::string_view kRestrictedNotice =
    "This software and its documentation are provided under a licence agreement and are "
    "protected by copyright law. Use, duplication or disclosure is subject to the "
    "restrictions of that agreement.";

// The server variables that Prod_Set_Kestrion_Env exports, in order, with
// the buffer each is read into.
struct KstVariable {
    const char* name;
    std::size_t size;
};
constexpr KstVariable kKstVariables[] = {
    {"KESTRIONDIR", 513},     {"KESTRIONSERVER", 17}, {"KDCONFIG", 513},
    {"KESTRIONKDHOSTS", 513}, {"REGMACHINE", 513},
};

// Everything computed once per process.
struct ProdCache {
    std::optional<std::string> bindir, dbutildir, utildir, kstbindir;
    std::optional<std::string> kstdir;
    std::array<std::optional<std::string>, 4> versions;
    int dbserver_errno = 0;
    std::optional<std::string> buildnum, release_info, dbms_authent;
    bool init_done = false;
    int mode_tty = 0;
};

ProdCache& cache() {
    static ProdCache c;
    return c;
}

std::optional<std::string> exe_path() {
    auto exe = fs_readlink("/proc/self/exe");
    if (!exe || exe->empty() || (*exe)[0] != '/') return std::nullopt;
    return exe;
}

// Reads a text file whole; CR before LF is dropped and trailing white space cut.
std::optional<std::string> read_text_file(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    std::optional<std::string> read = fs_read_all(fd.get());
    if (!read) return std::nullopt;
    std::string text = std::move(*read);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    if (out.empty()) return std::nullopt;
    return out;
}

// Replaces a file with text, so that a failure leaves the old file whole.
bool replace_file(const std::string& path, std::string_view text) {
    return fs_replace_file(path, text, fs_creation_mode(0666));
}

std::optional<std::string> home_dir(const char* a, const char* b = nullptr) {
    std::string home = prod_GetHome();
    if (home.empty()) return std::nullopt;
    std::string dir = Path_AddName(home, a);
    return b ? Path_AddName(dir, b) : dir;
}

std::string kst_key(std::string_view server_name) {
    std::string_view format(kKstKeyFormat);
    std::size_t at = format.find("%s");
    std::string key(format.substr(0, at));
    key.append(server_name).append(format.substr(at + 2));
    return key;
}

// The database server's key of this machine; nullopt after the messages
// when the computer name can't be had.
std::optional<std::string> local_kst_key(const char* caller, int level) {
    auto server = prod_GetLocalKstServerName();
    if (!server) {
        int code = errno;
        message_print(level, "GetComputerName() in %s()\n", caller);
        message_print(level, "error no: %d\n", code);
        return std::nullopt;
    }
    return kst_key(*server);
}

std::optional<std::string> cached_dir(std::optional<std::string>& slot, const char* a,
                                      const char* b) {
    if (!slot) slot = home_dir(a, b);
    return slot;
}

std::string dbserver_version() {
    std::string dir = prod_GetKstdir();
    std::string program = dir.empty() ? "" : Path_AddName(dir, "bin/kdstat");
    if (program.empty() || !Path_IsExecutable(program) || !Prod_Set_Kestrion_Env()) {
        errno = ENOENT;
        return "";
    }
    auto output = Process_RunCapture(Process_MakeCommand("", program, {"-"}));
    if (!output) {
        errno = ENOENT;
        return "";
    }
    std::size_t at = output->find("Version");
    std::size_t blank = at == std::string::npos ? at : output->find(' ', at);
    if (blank == std::string::npos) {
        errno = ENOEXEC;
        return "";
    }
    std::size_t start = blank + 1;
    std::size_t end = output->find_first_of(" \r\n", start);
    return output->substr(start, end == std::string::npos ? end : end - start);
}

std::string read_version(int kind) {
    switch (kind) {
        case PROD_VERSION_RELEASE: {
            auto text = prod_ReadHomeFile("etc", "release");
            if (!text) text = prod_ReadExeFile("release");
            return text.value_or(std::string(kDefaultRelease));
        }
        case PROD_VERSION_SCHEMA: {
            auto text = prod_ReadHomeFile("etc", "dbschema.ver");
            if (!text) text = prod_ReadHomeFile("etc", "release");
            return text.value_or(std::string(kDefaultRelease));
        }
        case PROD_VERSION_PATCHES:
            return prod_ReadHomeFile("etc", "patches.txt").value_or("");
        default:
            return "";
    }
}

// Splits a search path at ":" as Env_GetPathFirst and Env_GetPathNext walk
// it (an empty element between two ":" counts, a trailing ":" ends the
// list), but of any length.
std::vector<std::string> path_elements(std::string_view list) {
    std::vector<std::string> parts;
    while (!list.empty()) {
        std::size_t cut = list.find(':');
        parts.emplace_back(list.substr(0, cut));
        if (cut == std::string_view::npos) break;
        list.remove_prefix(cut + 1);
    }
    return parts;
}

std::string prepend(const std::string& list, const std::string& dir) {
    if (list.empty() || dir.empty()) return dir + list;
    return dir + ":" + list;
}

}  // namespace

std::string prod_HomeOfExecutable(std::string_view exe) {
    std::string home = Path_RemoveNameLast(Path_RemoveNameLast(exe));
    if (strcasecmp(Path_GetNameLast(home).c_str(), "bin") == 0) home = Path_RemoveNameLast(home);
    return home;
}

std::string prod_GetHome() {
    if (auto home = Env_Get("KIV_HOME")) return *home;
    auto exe = exe_path();
    std::string home = exe ? prod_HomeOfExecutable(*exe) : Path_MakeAbsolute("").value_or("");
    Env_Set("KIV_HOME", home);
    return home;
}

std::optional<std::string> prod_GetBindir() {
    return cached_dir(cache().bindir, "bin", nullptr);
}
std::optional<std::string> prod_GetDbutilDir() {
    return cached_dir(cache().dbutildir, "bin", "dbutil");
}
std::optional<std::string> prod_GetUtilDir() {
    return cached_dir(cache().utildir, "bin", "util");
}
std::optional<std::string> prod_GetKstBindir() {
    return cached_dir(cache().kstbindir, "kestrion", "bin");
}

std::string prod_GetKstServerName(std::string_view computer) {
    std::string name;
    for (char ch : computer.substr(0, kKstServerNameMax)) {
        auto c = static_cast<unsigned char>(ch);
        bool letter = std::isalpha(c) != 0;
        if (name.empty())
            name += letter ? static_cast<char>(std::tolower(c)) : 'a';
        else if (letter)
            name += static_cast<char>(std::tolower(c));
        else
            name += (std::isdigit(c) || c == '_') ? ch : '_';
    }
    return name;
}

std::optional<std::string> prod_GetLocalKstServerName() {
    auto computer = host_computer_name();
    if (!computer) return std::nullopt;
    return prod_GetKstServerName(*computer);
}

std::string prod_GetKstdir() {
    auto& slot = cache().kstdir;
    if (slot) return *slot;
    slot = "";
    auto key = local_kst_key("prod_GetKstdir", MSG_DEBUG);
    if (!key) return *slot;
    auto dir = Registry_Read("", HKEY_LOCAL_MACHINE, *key, "KESTRIONDIR", 513);
    if (!dir) {
        message_print(MSG_DEBUG, "Registry_Read failed on key KESTRIONDIR\n");
        return *slot;
    }
    slot = *dir;
    return *slot;
}

bool Prod_Set_Kestrion_Env() {
    auto key = local_kst_key("Prod_Set_Kestrion_Env", MSG_ERROR);
    if (!key) return false;
    for (const auto& var : kKstVariables) {
        auto value = Registry_Read("", HKEY_LOCAL_MACHINE, *key, var.name, var.size);
        if (!value) {
            message_print(MSG_DEBUG, "Registry_Read failed on key %s\n", var.name);
            return false;
        }
        if (value->empty() && std::strcmp(var.name, "KESTRIONSERVER") == 0)
            value = host_computer_name().value_or("");
        if (!Env_Set(var.name, *value)) return false;
    }
    return true;
}

int prod_GetModeTty() {
    return cache().mode_tty;
}
void prod_SetModeTty(int mode) {
    cache().mode_tty = mode;
}

std::string prod_GetProductName() {
    auto name = pref_Get("Branding", "Product_name");
    return name && !name->empty() ? *name : std::string(PROD_PRODUCT_NAME);
}

std::string prod_GetVersion(int kind) {
    if (kind < PROD_VERSION_RELEASE || kind > PROD_VERSION_PATCHES) {
        errno = EINVAL;
        return "";
    }
    auto& c = cache();
    auto& slot = c.versions[static_cast<std::size_t>(kind)];
    if (!slot) {
        if (kind == PROD_VERSION_DBSERVER) {
            errno = 0;
            slot = dbserver_version();
            c.dbserver_errno = errno;
        } else {
            slot = read_version(kind);
        }
    }
    if (kind == PROD_VERSION_DBSERVER && c.dbserver_errno) errno = c.dbserver_errno;
    return *slot;
}

std::optional<std::string> prod_ReadHomeFile(std::string_view folder, std::string_view file) {
    std::string home = prod_GetHome();
    if (home.empty()) return std::nullopt;
    return read_text_file(Path_AddName(Path_AddName(home, folder), file));
}

std::optional<std::string> prod_ReadExeFile(std::string_view file) {
    auto exe = exe_path();
    if (!exe) return std::nullopt;
    return read_text_file(Path_AddName(Path_RemoveNameLast(*exe), file));
}

std::string prod_GetBuildnum() {
    auto& slot = cache().buildnum;
    if (!slot) slot = prod_ReadHomeFile("lib", "buildnum").value_or(std::string(kDefaultBuildnum));
    return *slot;
}

std::string prod_GetReleaseLine() {
    return std::string(PROD_PRODUCT_NAME) + " Release " + prod_GetVersion(PROD_VERSION_RELEASE) +
           " ";
}

std::string prod_GetReleaseInfoForPrint() {
    auto& slot = cache().release_info;
    if (!slot) {
        auto version = pref_Get("Branding", "Product_version");
        if (!version) version = prod_GetVersion(PROD_VERSION_RELEASE);
        slot = prod_GetProductName() + " Release " + *version + "." + prod_GetBuildnum() + " ";
    }
    return *slot;
}

std::span<const std::string_view> prod_GetCopyrightLines() {
    return kCopyrightLines;
}

std::string prod_JoinCopyrightLines() {
    std::string text;
    for (auto line : kCopyrightLines) {
        text += line;
        text += '\n';
    }
    return text;
}

std::optional<std::string> prod_GetCopyrightInfoForPrint() {
    return prod_ReadHomeFile("etc", "copyright");
}

std::string prod_GetRestrictedInfoForPrint() {
    return std::string(kRestrictedNotice);
}

std::optional<std::string> prod_GetDefaultDbms() {
    return prod_ReadHomeFile("lib", "DEFAULT_DBMS");
}

std::string prod_GetDbmsAuthent() {
    auto& slot = cache().dbms_authent;
    if (!slot) slot = prod_ReadHomeFile("etc", "DBMS_AUTHENT").value_or("external");
    return *slot;
}

bool prod_SetDbmsAuthent(int mode) {
    if (mode != 0 && mode != 1) {
        errno = EINVAL;
        return false;
    }
    std::string path = Path_AddName(Path_AddName(prod_GetHome(), "etc"), "DBMS_AUTHENT");
    if (replace_file(path, mode == 0 ? "external" : "database")) return true;
    message_print(MSG_ERROR, "Unable to open %s.\n", path.c_str());
    return false;
}

std::string prod_GetRegistryKey() {
    return std::string(PROD_REGISTRY_KEY) + "\\" + prod_GetVersion(PROD_VERSION_RELEASE);
}

std::optional<std::string> prod_GetRegMachineName(std::size_t size) {
    auto name = Registry_Read("", HKEY_LOCAL_MACHINE, prod_GetRegistryKey(), "RegMachineName", 512);
    if (!name) return std::nullopt;
    if (name->size() + 1 > size) {
        errno = ERANGE;
        return std::nullopt;
    }
    return name;
}

long prod_GetServerPort() {
    auto data = Registry_Read("", HKEY_LOCAL_MACHINE, prod_GetRegistryKey(), "ServerPort", 4);
    if (!data || data->size() != 4) return -1;
    // A DWORD is stored little-endian.
    unsigned long port = 0;
    for (int i = 3; i >= 0; --i)
        port = port << 8 | static_cast<unsigned char>((*data)[static_cast<std::size_t>(i)]);
    return static_cast<long>(port);
}

bool prod_Init() {
    auto& c = cache();
    if (c.init_done) return true;
    c.init_done = true;
    // Read from the process environment itself: a search path may be longer
    // than the texts that Env_Get hands out.
    const char* path = std::getenv("PATH");
    if (!path) {
        message_print(MSG_ERROR, "Env_Get(PATH) failed.\n");
        return false;
    }
    std::string list = path;
    auto parts = path_elements(list);
    if (parts.empty()) {
        message_print(MSG_ERROR, "Env_GetPathFirst(%s) failed.\n", list.c_str());
        return false;
    }
    if (parts.size() < 2) {
        message_print(MSG_ERROR, "Env_GetPathNext(%s) failed.\n", list.c_str());
        return false;
    }
    auto bin = prod_GetBindir();
    auto kstbin = prod_GetKstBindir();
    if (!bin || !kstbin) {
        message_print(MSG_ERROR, "prod_GetBindir() failed.\n");
        return false;
    }
    std::string updated = list;
    if (!Path_IsEquivalent(parts[1], *kstbin)) updated = prepend(updated, *kstbin);
    if (!Path_IsEquivalent(parts[0], *bin)) updated = prepend(updated, *bin);
    if (updated != list && ::setenv("PATH", updated.c_str(), 1) != 0) {
        message_print(MSG_ERROR, "Env_Get(PATH, %s) failed.\n", updated.c_str());
        return false;
    }
    LoadDll_Load(bin->c_str());
    return true;
}

void prod_ResetCache() {
    cache() = ProdCache{};
}
