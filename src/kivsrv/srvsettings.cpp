// The creation settings of a server and their checks.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>

#include "base/path.h"
#include "base/product.h"
#include "base/security.h"
#include "emi/console.h"
#include "kivsrv/srvcreate.h"

namespace {

// The directory of the last accepted chunk path: it gives the default paths.
std::string last_chunk_dir;

struct KindInfo {
    const char* file;   // default file name
    const char* label;  // for "No %s chunk file path specified."
    const char* size_name;
};
constexpr KindInfo kKinds[] = {
    {"rootdbs.000", "root", "ROOT_CHUNK_SIZE"},
    {"log.000", "log", "LOG_CHUNK_SIZE"},
    {"kiv.000", "kiv", "KIV_CHUNK_SIZE"},
    {"tempdbs.000", "temp", "TEMP_CHUNK_SIZE"},
};

void clamp(std::int64_t& v, std::int64_t lo, std::int64_t hi, const char* name,
           bool quiet = false) {
    if (v < lo) {
        if (!quiet)
            message_print(MSG_WARNING, "The %s (%lld) is less than %lld, reset it to %lld.\n", name,
                          static_cast<long long>(v), static_cast<long long>(lo),
                          static_cast<long long>(lo));
        v = lo;
    } else if (v > hi) {
        message_print(MSG_WARNING, "The %s (%lld) is bigger than %lld, reset it to %lld.\n", name,
                      static_cast<long long>(v), static_cast<long long>(hi),
                      static_cast<long long>(hi));
        v = hi;
    }
}

std::optional<std::int64_t> number(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (*end) return std::nullopt;
    return v;
}

std::string trim(std::string s) {
    std::size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return "";
    std::size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

int SrvCreate_LogFiles(int users) {
    return users <= 90 ? users / 4 - 2 : (users / 4 - 2) / 2;
}

std::int64_t SrvCreate_LogSize(int users) {
    return users <= 90 ? 4096 : 8192;
}

std::int64_t SrvCreate_LogMinimumMb(int users) {
    return ((SrvCreate_LogFiles(users) + 3) * SrvCreate_LogSize(users) + 256) / 1024 + 1;
}

void SrvCreate_CheckMaxUsers(ServerConfig& c) {
    if (c.max_users < kMinUsers) {
        message_print(MSG_WARNING,
                      "the maximum number of users (%d) is less than the minimum\n          number "
                      "of users %d for a database server.\n          The maximum number of users "
                      "will be set to %d.\n",
                      c.max_users, kMinUsers, kMinUsers);
        c.max_users = kMinUsers;
    } else if (c.max_users > kMaxUsers) {
        message_print(MSG_WARNING,
                      "the maximum number of users (%d) is larger than the maximum\n          "
                      "number of users %d for a database server.\n          The maximum number of "
                      "users will be set to %d.\n",
                      c.max_users, kMaxUsers, kMaxUsers);
        c.max_users = kMaxUsers;
    }
}

void SrvCreate_CheckLogChunkSize(ServerConfig& c, bool quiet) {
    c.log_files = SrvCreate_LogFiles(c.max_users);
    c.log_size_kb = SrvCreate_LogSize(c.max_users);
    clamp(c.log_chunk_mb, SrvCreate_LogMinimumMb(c.max_users), kMaxChunkMb, "LOG_CHUNK_SIZE",
          quiet);
}

bool SrvCreate_CheckChunkPath(std::string_view p) {
    std::string path(p);
    if (path.empty() || path[0] != '/') {
        message_print(MSG_ERROR, "%s is not an absolute path.\n", path.c_str());
        return false;
    }
    if (!winutil_IsFixedDrive(path.c_str())) {
        message_print(MSG_ERROR, "%s is not located in a local hard disk.\n", path.c_str());
        return false;
    }
    if (!winutil_IsNTFS(path.c_str())) {
        message_print(MSG_ERROR, "%s is not located in a NTFS file system.\n", path.c_str());
        return false;
    }
    return true;
}

bool SrvCreate_ResolveChunkFile(std::string& path, ChunkKind kind, bool confirm) {
    const KindInfo& k = kKinds[kind];
    if (path.size() > 255) {
        message_print(MSG_ERROR, "Bad chunk file path (%s) specified.\n", path.c_str());
        return false;
    }
    if (path.empty()) {
        if (last_chunk_dir.empty()) {
            message_print(MSG_ERROR, "Bad chunk file path (%s) specified.\n", path.c_str());
            return false;
        }
        path = Path_AddName(last_chunk_dir, k.file);
        message_print(MSG_WARNING, "No %s chunk file path specified.\n", k.label);
        message_print(MSG_WARNING, "Set it to (%s)\n", path.c_str());
    } else {
        if (!SrvCreate_CheckChunkPath(path)) return false;
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) {
            std::string parent = Path_RemoveNameLast(path);
            if (Path_IsThere(parent) && !Path_IsDir(parent)) {
                message_print(MSG_ERROR, "%s is not a directory.\n", parent.c_str());
                return false;
            }
            last_chunk_dir = parent;
            return true;
        }
        if (S_ISREG(st.st_mode)) {
            last_chunk_dir = Path_RemoveNameLast(path);
        } else if (S_ISDIR(st.st_mode)) {
            last_chunk_dir = Path_Normalize(path);
            path = Path_AddName(last_chunk_dir, k.file);
            if (!Path_IsThere(path)) return true;
        } else {
            message_print(MSG_ERROR, "%s is not a file or directory.\n", path.c_str());
            return false;
        }
    }
    if (!Path_IsThere(path)) return true;
    if (!confirm) return true;
    message_print(MSG_OUT, "\nWould you like to overwrite the existing chunk file\n");
    message_print(MSG_OUT, "%s? (Y/N) [N] ", path.c_str());
    return SrvUtil_AskYesNo(false);
}

bool SrvCreate_CheckConfig(ServerConfig& c, bool confirm) {
    SrvCreate_CheckMaxUsers(c);
    clamp(c.root_chunk_mb, 60, kMaxChunkMb, "ROOT_CHUNK_SIZE");
    clamp(c.temp_chunk_mb, 40, kMaxChunkMb, "TEMP_CHUNK_SIZE");
    SrvCreate_CheckLogChunkSize(c, false);
    clamp(c.kiv_chunk_mb, 80, kMaxChunkMb, "KIV_CHUNK_SIZE");
    last_chunk_dir.clear();
    std::pair<std::string*, ChunkKind> order[] = {{&c.root_chunk_path, CHUNK_ROOT},
                                                  {&c.temp_chunk_path, CHUNK_TEMP},
                                                  {&c.log_chunk_path, CHUNK_LOG},
                                                  {&c.kiv_chunk_path, CHUNK_KIV}};
    for (auto& [path, kind] : order)
        if (!SrvCreate_ResolveChunkFile(*path, kind, confirm)) return false;
    // The configuration file keeps the root path as one word.
    if (c.root_chunk_path.find_first_of(" \t") != std::string::npos) {
        message_print(MSG_ERROR, "The root chunk path %s may not hold a blank.\n",
                      c.root_chunk_path.c_str());
        return false;
    }
    // Two dbspaces on one file would overwrite each other.
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = i + 1; j < 4; ++j)
            if (Path_Normalize(*order[i].first) == Path_Normalize(*order[j].first)) {
                message_print(MSG_ERROR, "The chunk path %s is given for two dbspaces.\n",
                              order[i].first->c_str());
                return false;
            }
    return true;
}

bool SrvCreate_ReadConfigFile(const std::string& file, ServerConfig& c, bool confirm) {
    std::ifstream in(file);
    if (!in) {
        message_print(MSG_ERROR, "Cannot open the config file specified: %s\n", file.c_str());
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > 1024) line.resize(1024);
        line = trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '!' || line[0] == '#') continue;
        std::size_t sp = line.find_first_of(" \t");
        std::string name = upper(line.substr(0, sp));
        std::string value = sp == std::string::npos ? "" : trim(line.substr(sp));
        std::int64_t n = std::strtoll(value.c_str(), nullptr, 10);
        if (name == "USERS")
            c.max_users = static_cast<int>(std::clamp<std::int64_t>(n, 0, 1 << 20));
        else if (name == "ROOT_CHUNK_PATH")
            c.root_chunk_path = value;
        else if (name == "ROOT_CHUNK_SIZE")
            c.root_chunk_mb = n;
        else if (name == "TEMP_CHUNK_PATH")
            c.temp_chunk_path = value;
        else if (name == "TEMP_CHUNK_SIZE")
            c.temp_chunk_mb = n;
        else if (name == "LOG_CHUNK_PATH")
            c.log_chunk_path = value;
        else if (name == "LOG_CHUNK_SIZE")
            c.log_chunk_mb = n;
        else if (name == "KIV_CHUNK_PATH")
            c.kiv_chunk_path = value;
        else if (name == "KIV_CHUNK_SIZE")
            c.kiv_chunk_mb = n;
        else
            message_print(MSG_DEBUG, "Unknown parameter: %s\n", name.c_str());
    }
    return SrvCreate_CheckConfig(c, confirm);
}

namespace {

// Asks for a number in [lo, hi]; an empty line keeps value. nullopt at the
// end of input.
std::optional<std::int64_t> ask_number(const char* question, std::int64_t value, std::int64_t lo,
                                       std::int64_t hi, bool users) {
    for (;;) {
        message_print(MSG_OUT, question, static_cast<long long>(value));
        auto line = SrvUtil_ReadLine();
        if (!line) return std::nullopt;
        std::string text = trim(*line);
        if (text.empty()) return value;
        auto n = number(text);
        if (n && *n >= lo && *n <= hi && text.size() <= 255) return *n;
        if (users)
            message_print(MSG_WARNING,
                          "Bad max users [%s] entered, should be between %d and 32767.",
                          text.substr(0, 255).c_str(), kMinUsers);
        else
            message_print(MSG_WARNING,
                          "Bad chunk size [%s] entered, should be between %lld and %lld Mbytes.\n",
                          text.substr(0, 255).c_str(), static_cast<long long>(lo),
                          static_cast<long long>(hi));
    }
}

std::int64_t free_mb(const std::string& path) {
    return static_cast<std::int64_t>(winutil_GetDiskFreeMB(path.c_str()).value_or(0));
}

// The size already asked for on the same file system as path.
std::int64_t same_volume(const std::string& path,
                         const std::vector<std::pair<std::string, std::int64_t>>& earlier) {
    std::string root = winutil_GetRootPath(path.c_str());
    std::int64_t sum = 0;
    for (auto& [p, mb] : earlier)
        if (winutil_GetRootPath(p.c_str()) == root) sum += mb;
    return sum;
}

bool ask_path(std::string& path, ChunkKind kind, const char* dbspace, bool confirm) {
    for (;;) {
        path = Path_AddName(last_chunk_dir, kKinds[kind].file);
        message_print(MSG_OUT, "\nPlease enter the primary chunk path for the %s dbspace\n",
                      dbspace);
        message_print(MSG_OUT, "Hit Enter as default or type in different path\n");
        message_print(MSG_OUT, "[%s] ", path.c_str());
        auto line = SrvUtil_ReadLine();
        if (!line) return false;
        std::string answer = trim(*line);
        if (!answer.empty()) path = answer;
        if (SrvCreate_ResolveChunkFile(path, kind, confirm)) return true;
    }
}

}  // namespace

bool SrvCreate_PromptConfig(ServerConfig& c, bool confirm) {
    c.max_users = kMinUsers;
    auto users = ask_number("\nPlease enter the maximum number of users [%lld] ", c.max_users,
                            kMinUsers, kMaxUsers, true);
    if (!users) return false;
    c.max_users = static_cast<int>(*users);
    // The default place: the home's own state directory.
    std::string base = Path_AddName(prod_GetHome(), "var");
    if (!winutil_IsNTFS(base.c_str()) || !winutil_IsFixedDrive(base.c_str())) {
        message_print(MSG_ERROR, "No local NTFS file system was found.\n");
        return false;
    }
    last_chunk_dir = Path_AddName(base, "kstrdata");
    std::vector<std::pair<std::string, std::int64_t>> earlier;
    struct Ask {
        std::string* path;
        std::int64_t* mb;
        ChunkKind kind;
        const char* dbspace;
        const char* question;
        std::int64_t lo;
        const char* warning;
    };
    SrvCreate_CheckLogChunkSize(c, true);
    Ask asks[] = {
        {&c.root_chunk_path, &c.root_chunk_mb, CHUNK_ROOT, "rootdbs",
         "Size of the root chunk file in Mbytes [%lld] ", 60, nullptr},
        {&c.temp_chunk_path, &c.temp_chunk_mb, CHUNK_TEMP, "temp",
         "Size of the temp chunk file in Mbytes [%lld] ", 40,
         "Only %lld Mbytes free space in this drive.\n          But %lld MBytes is needed for the "
         "chunk files.\n"},
        {&c.log_chunk_path, &c.log_chunk_mb, CHUNK_LOG, "log",
         "Size of the log chunk file in Mbytes [%lld] ", 0,
         "Only %lld Mbytes free space in this drive.\n          But %lld MBytes is needed for the "
         "chunk files.\n"},
        {&c.kiv_chunk_path, &c.kiv_chunk_mb, CHUNK_KIV, "kiv",
         "Size of the chunk file in Mbytes [%lld] ", 80,
         "Only %lld Mbytes free space in this drive.\n          But %lld MBytes is needed for all "
         "the chunk files.\n"},
    };
    for (Ask& a : asks) {
        if (!ask_path(*a.path, a.kind, a.dbspace, confirm)) return false;
        std::int64_t dflt =
            a.kind == CHUNK_ROOT   ? std::max(c.max_users, 60)
            : a.kind == CHUNK_TEMP ? c.max_users
            : a.kind == CHUNK_KIV
                ? 2LL * c.max_users
                : std::max<std::int64_t>(c.max_users, SrvCreate_LogMinimumMb(c.max_users));
        std::int64_t lo = a.kind == CHUNK_LOG ? dflt : a.lo;
        std::int64_t free = free_mb(*a.path);
        if (a.kind == CHUNK_ROOT && free < 60) {
            message_print(MSG_ERROR, "Only %lld Mbytes free space in this drive.\n",
                          static_cast<long long>(free));
            return false;
        }
        std::int64_t value = dflt;
        for (;;) {
            std::int64_t need = value + same_volume(*a.path, earlier);
            if (a.warning && need > free)
                message_print(MSG_WARNING, a.warning, static_cast<long long>(free),
                              static_cast<long long>(need));
            auto n = ask_number(a.question, value, lo, kMaxChunkMb, false);
            if (!n) return false;
            value = *n;
            need = value + same_volume(*a.path, earlier);
            if (need <= free) break;
            if (!a.warning) {
                message_print(MSG_WARNING, "Only %lld Mbytes free space in this drive.\n",
                              static_cast<long long>(free));
                value = dflt;
            }
        }
        *a.mb = value;
        earlier.emplace_back(*a.path, value);
    }
    return true;
}

void SrvCreate_PrintConfig(const ServerConfig& c) {
    auto mb = [](std::int64_t v) { return static_cast<long long>(v); };
    message_print(MSG_OUT, "\n********************************************\n");
    message_print(MSG_OUT, "  Database Server Configuration\n\n");
    message_print(MSG_OUT, "  Maximum number of Users: %d\n\n", c.max_users);
    message_print(MSG_OUT, "  Dbspace Name:           rootdbs\n");
    message_print(MSG_OUT, "  Root Chunk Path:        %s\n", c.root_chunk_path.c_str());
    message_print(MSG_OUT, "  Root Chunk Size:        %lld MBytes\n\n", mb(c.root_chunk_mb));
    message_print(MSG_OUT, "  Dbspace Name:           temp\n");
    message_print(MSG_OUT, "  Temp Chunk Path:        %s\n", c.temp_chunk_path.c_str());
    message_print(MSG_OUT, "  Temp Chunk Size:        %lld MBytes\n\n", mb(c.temp_chunk_mb));
    message_print(MSG_OUT, "  Dbspace Name:           log\n");
    message_print(MSG_OUT, "  Log Chunk Path:         %s\n", c.log_chunk_path.c_str());
    message_print(MSG_OUT, "  Log Chunk Size:         %lld MBytes\n\n", mb(c.log_chunk_mb));
    message_print(MSG_OUT, "  Dbspace Name:           kiv\n");
    message_print(MSG_OUT, "  Kiv Chunk Path:         %s\n", c.kiv_chunk_path.c_str());
    message_print(MSG_OUT, "  Kiv Chunk Size:         %lld MBytes\n", mb(c.kiv_chunk_mb));
    message_print(MSG_OUT, "********************************************\n");
}
