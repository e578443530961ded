// kivsrv modify /u and expand.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "base/filesys.h"
#include "base/path.h"
#include "base/security.h"
#include "emi/console.h"
#include "kestrion/server_admin.h"
#include "kivsrv/srvcreate.h"
#include "kivsrv/srvops.h"
#include "kivsrv/srvparam.h"
#include "kivsrv/srvstate.h"

namespace {

bool running(const char* message) {
    auto s = SrvState_GetState();
    if (s && (*s == SRV_ONLINE || *s == SRV_QUIESCENT)) return true;
    if (s) message_print(MSG_ERROR, "%s", message);
    return false;
}

}  // namespace

void SrvModify_AdviseLogs(std::string_view kdconfig, int n) {
    auto size = KstrInfo_GetParam(kdconfig, "LOGSIZE");
    if (!size) {
        message_print(MSG_ERROR, "No LOGSIZE was found.\n");
        return;
    }
    auto files = KstrInfo_GetParam(kdconfig, "LOGFILES");
    if (!files) {
        message_print(MSG_ERROR, "No LOGFILES was found.\n");
        return;
    }
    long long logsize = std::atoll(size->c_str()), available = logsize * std::atoll(files->c_str());
    long long d = (n / 10) * 6 + 6;
    long long needed = n <= 50 ? d * 512 : (d / 2 + 1) * 1024;
    if (needed <= available || logsize <= 0) return;
    long long k = (needed - available) / logsize;
    message_print(MSG_WARNING,
                  "You may wish to add %lld new\n          logical logs to accomodate more user "
                  "activities\n          by the following steps:\n          1. Bring the database "
                  "server to quiscent mode.\n          2. Run \"kdparams -a -d log\" %lld times.\n "
                  "         3. Bring the database server back to online mode.\n",
                  k, k);
}

bool SrvModify_MaxUsers(ServerConfig& c, bool confirm) {
    if (!SrvUtil_KdconfigExists(c.kdconfig_path)) return false;
    if (SrvEnv("KESTRIONDIR").empty()) {
        message_print(MSG_ERROR, "No KESTRIONDIR was set.\n");
        return false;
    }
    auto current = KstrInfo_GetMaxUsers(c.kdconfig_path);
    if (!current) {
        message_print(MSG_ERROR, "Could not retrieve original max users.\n");
        return false;
    }
    if (*current == c.max_users) {
        message_print(MSG_OUT, "Proposed maxusers and original maxusers are equal.\n");
        return true;
    }
    auto state = SrvState_GetState();
    if (!state) return false;
    if (*state != SRV_OFFLINE) {
        message_print(MSG_ERROR, "Database server must be Off-Line.\n");
        return false;
    }
    SrvCreate_CheckMaxUsers(c);
    if (confirm) {
        message_print(MSG_OUT, "Modify max users to %d ? (Y/N) [Y] ", c.max_users);
        if (!SrvUtil_AskYesNo(true)) return false;
    }
    std::string backup = c.kdconfig_path + ".sav";
    message_print(MSG_DEBUG, "Save a copy of original %s to %s\n", c.kdconfig_path.c_str(),
                  backup.c_str());
    if (confirm && Path_IsThere(backup)) {
        message_print(MSG_OUT, "%s already exists, overwrite ? (Y/N) [Y] ", backup.c_str());
        if (!SrvUtil_AskYesNo(true)) return false;
    }
    if (!SrvUtil_CopyFile(c.kdconfig_path, backup)) {
        message_print(MSG_ERROR, "Failed to save a copy of original kdconfig to %s\n",
                      backup.c_str());
        return false;
    }
    long long n = c.max_users + 4;
    std::pair<const char*, std::string> params[] = {
        {"NETTYPE", "soctcp," + std::to_string(n / 200 + 1) + "," + std::to_string(n) + ",NET"},
        {"LOCKS", std::to_string(std::min(n * 1000 + (n / 10) * 5000, 256000LL))},
        {"BUFFERS", std::to_string(n * 256)},
        {"TBLSPACES", std::to_string(n * 15)},
    };
    for (auto& [name, value] : params)
        if (!KstrInfo_SetParam(c.kdconfig_path, name, value)) {
            if (SrvUtil_CopyFile(backup, c.kdconfig_path))
                message_print(MSG_WARNING, "Unable to modify users to %d\n", c.max_users);
            else
                message_print(MSG_ERROR, "Failed to restore original kdconfig from %s to %s\n",
                              backup.c_str(), c.kdconfig_path.c_str());
            return false;
        }
    message_print(MSG_OUT, "users changed to %d\n", c.max_users);
    SrvModify_AdviseLogs(c.kdconfig_path, static_cast<int>(n));
    return true;
}

bool SrvExpand_GetDbspaces(std::vector<DbspaceChunks>& out) {
    auto output = SrvUtil_RunStep({SrvUtil_Tool("kdstat"), "-D"});
    if (!output) return false;
    std::istringstream in(*output);
    std::string line;
    enum { Before, Spaces, BeforeChunks, Chunks } at = Before;
    while (std::getline(in, line)) {
        std::istringstream ws(line);
        std::vector<std::string> w;
        for (std::string x; ws >> x;) w.push_back(x);
        if (w.empty()) continue;
        bool end = w.back() == "maximum";
        if (at == Before && w.back() == "name")
            at = Spaces;
        else if (at == Spaces && end)
            at = BeforeChunks;
        else if (at == Spaces && w.size() >= 9)
            out.push_back({w[8], std::atoi(w[4].c_str()), {}});
        else if (at == BeforeChunks && w.back() == "pathname")
            at = Chunks;
        else if (at == Chunks && end)
            break;
        else if (at == Chunks && w.size() >= 7) {
            // The dbspace number is the listing's own: it must name a record.
            long dbs = std::atol(w[2].c_str());
            if (dbs < 1 || dbs > static_cast<long>(out.size())) continue;
            std::size_t pos = 0;
            for (int k = 0; k < 6; ++k)
                pos = line.find_first_of(" \t", line.find_first_not_of(" \t", pos));
            out[static_cast<std::size_t>(dbs - 1)].paths.push_back(
                line.substr(line.find_first_not_of(" \t", pos)));
        }
    }
    return true;
}

namespace {

bool check_expand_path(std::string& path, const std::string& file, bool confirm) {
    if (path.empty()) {
        message_print(MSG_ERROR, "Bad chunk path specified.\n");
        return false;
    }
    if (!SrvCreate_CheckChunkPath(path)) return false;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (!S_ISDIR(st.st_mode)) {
            message_print(MSG_ERROR, "%s is not a file or directory type.\n", path.c_str());
            return false;
        }
        path = Path_AddName(path, file);
    }
    // Storage in use (a live chunk of any server, a dbspace's folder and
    // the databases in it) is never replaced, however the path is spelt.
    if (auto use = kst::storage_in_use(path)) {
        message_print(MSG_ERROR, "%s is %s; it cannot be a new chunk.\n", path.c_str(),
                      use->c_str());
        return false;
    }
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            message_print(MSG_ERROR, "%s is not a file or directory type.\n", path.c_str());
            return false;
        }
        // Only a spare chunk file may be replaced: a file with data is not one.
        if (!kst::storage_spare_file(path)) {
            message_print(MSG_ERROR,
                          "%s holds data and is not a spare chunk file; it is left as it is.\n",
                          path.c_str());
            return false;
        }
        if (!confirm) return true;
        message_print(MSG_OUT, "\nWould you like to delete the existing chunk file\n");
        message_print(MSG_OUT, "%s? (Y/N) [N] ", path.c_str());
        return SrvUtil_AskYesNo(false);
    }
    std::string parent = Path_RemoveNameLast(path);
    if (Path_IsThere(parent) && !Path_IsDir(parent)) {
        message_print(MSG_ERROR, "%s is not a directory type.\n", parent.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool SrvExpand_Expand(std::string_view kdconfig, std::int64_t size_kb, std::string path,
                      std::optional<std::string> dbspace, bool confirm) {
    if (!SrvUtil_KdconfigExists(kdconfig)) return false;
    if (SrvEnv("KESTRIONDIR").empty()) {
        message_print(MSG_ERROR, "No KESTRIONDIR was set.\n");
        return false;
    }
    if (!running("Database server must be in Quiescent or On-Line state.\n")) return false;
    if (!dbspace) {
        message_print(MSG_OUT, "Dbspace name is not specified, use the default (kiv) dbspace.\n");
        dbspace = "kiv";
    }
    std::vector<DbspaceChunks> spaces;
    if (!SrvExpand_GetDbspaces(spaces)) return false;
    const DbspaceChunks* space = nullptr;
    for (auto& s : spaces)
        if (s.name == *dbspace) space = &s;
    if (!space) {
        message_print(MSG_WARNING, "Dbspace (%s) does not exist in database server.\n",
                      dbspace->c_str());
        return false;
    }
    if (size_kb < 1024) {
        message_print(MSG_WARNING, "Chunk size is less than %d, it has been set to %d KBytes.\n",
                      1024, 1024);
        size_kb = 1024;
    }
    char file[300];
    std::snprintf(file, sizeof file, "%s.%.3d", dbspace->c_str(),
                  static_cast<int>(space->paths.size()) + 1);
    if (!check_expand_path(path, file, confirm)) return false;
    auto free = winutil_GetDiskFreeMB(path.c_str());
    if (!free || static_cast<std::int64_t>(*free) * 1024 < size_kb) {
        message_print(MSG_ERROR, "Only %lld Mbytes free space in this drive.\n",
                      static_cast<long long>(free.value_or(0)));
        return false;
    }
    message_print(MSG_OUT, "\n********************************************\n");
    message_print(MSG_OUT, "  Database Server Name %s\n\n", SrvEnv("KESTRIONSERVER").c_str());
    message_print(MSG_OUT, "  --- expand dbspace ---\n\n");
    message_print(MSG_OUT, "  Dbspace Name:        %s\n", dbspace->c_str());
    message_print(MSG_OUT, "  Chunk Offset:        0 Kbytes\n");
    message_print(MSG_OUT, "  Chunk Size:          %lld Kbytes\n", static_cast<long long>(size_kb));
    message_print(MSG_OUT, "  Chunk Path:          %s\n", path.c_str());
    message_print(MSG_OUT, "  Current Chunk Files:\n");
    for (auto& p : space->paths) message_print(MSG_OUT, "                       %s\n", p.c_str());
    message_print(MSG_OUT, "********************************************\n");
    if (confirm) {
        message_print(MSG_OUT, "\nDo you want to expand the dbspace %s using the\n",
                      dbspace->c_str());
        message_print(MSG_OUT, "above parameters ? (Y/N) [Y] ");
        if (!SrvUtil_AskYesNo(true)) return false;
    }
    for (int t = 1; Path_IsThere(path); ++t) {
        if (::unlink(path.c_str()) == 0) break;
        if (t >= 6) {
            message_print(MSG_ERROR, "Failed to delete the existing chunk file: %s\n",
                          path.c_str());
            return false;
        }
        SrvUtil_WaitFor(3, [&] { return ::unlink(path.c_str()) == 0; });
    }
    std::string parent = Path_RemoveNameLast(path);
    if (!Path_IsDir(parent) && !FileSys_MakeSecureDir(parent.c_str(), 1)) {
        message_print(MSG_ERROR, "Failed to create directory: %s\n", parent.c_str());
        return false;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        message_print(MSG_ERROR, "Failed to create chunk file: %s\n", path.c_str());
        return false;
    }
    ::close(fd);
    auto group = SrvUtil_ReadAdminGroup();
    if (!group) return false;
    if (!FileSys_MakeFileSecure(path.c_str(), 1)) {
        message_print(MSG_ERROR, "Failed to make file secure: %s.\n", path.c_str());
        return false;
    }
    if (!FileSys_AddAccess(path.c_str(), 1, group->name.c_str(), 0)) {
        message_print(MSG_ERROR,
                      "Failed to grant Full Control permission to the group %s for file %s.\n",
                      group->name.c_str(), path.c_str());
        return false;
    }
    std::vector<std::string> argv{
        SrvUtil_Tool("kdspaces"), "-a", *dbspace, "-p", path, "-o", "0", "-s",
        std::to_string(size_kb)};
    std::string cmd = SrvUtil_CommandText(argv);
    message_print(MSG_DEBUG, "command = \"%s\"\n", cmd.c_str());
    ToolRun r = SrvUtil_Run(argv);
    if (!r.started) {
        message_print(MSG_ERROR, "Failed to run command \"%s\"\n", cmd.c_str());
        return false;
    }
    message_print(MSG_DEBUG, "%s ==> %d\n%s", cmd.c_str(), r.code, r.output.c_str());
    if (r.code != 0) {
        message_print(MSG_ERROR, "Unable to add a chunk to the %s dbspace.\n%s", dbspace->c_str(),
                      r.output.c_str());
        message_print(MSG_OUT,
                      "\nIf the issue is related to chunk file creation on RSS secondary.\n");
        message_print(MSG_OUT, "Please check if Primary server is trusted by RSS server.\n");
        message_print(MSG_OUT, "Also manually create %s on RSS server.\n", path.c_str());
        message_print(MSG_OUT, "Then try the same kivsrv expand command again.");
        return false;
    }
    message_print(MSG_OUT, "Dbspace %s has been expanded by %lld Kbytes.\n", dbspace->c_str(),
                  static_cast<long long>(size_kb));
    return true;
}
