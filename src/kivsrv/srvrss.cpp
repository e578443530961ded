// The standby-server commands: rss_export, rss_create and rss_drop.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/path.h"
#include "base/security.h"
#include "emi/console.h"
#include "kestrion/server_admin.h"
#include "kivsrv/srvcreate.h"
#include "kivsrv/srvops.h"
#include "kivsrv/srvparam.h"
#include "kivsrv/srvstate.h"
#include "platform/fs.h"

namespace {

bool have_dir() {
    if (!SrvEnv("KESTRIONDIR").empty()) return true;
    message_print(MSG_ERROR, "No KESTRIONDIR was set.\n");
    return false;
}

std::optional<ServerState> running_state() {
    auto s = SrvState_GetState();
    if (!s) return std::nullopt;
    if (*s == SRV_ONLINE || *s == SRV_QUIESCENT) return s;
    message_print(MSG_ERROR, "Database server must be in Quiescent or On-Line state.\n");
    return std::nullopt;
}

bool ask_continue(bool confirm) {
    if (!confirm) return true;
    message_print(MSG_OUT, "\nAre you sure you want to continue? (Y/N) [Y] ");
    return SrvUtil_AskYesNo(true);
}

std::optional<std::string> norm(const std::string& name) {
    auto n = SrvCreate_ServerNameNorm(name, 256);
    if (!n) message_print(MSG_ERROR, "SrvCreate_ServerNameNorm failed\n");
    return n;
}

ToolRun kdmode(const std::vector<std::string>& args) {
    std::vector<std::string> argv{SrvUtil_Tool("kdmode")};
    argv.insert(argv.end(), args.begin(), args.end());
    message_print(MSG_DEBUG, "command = %s\n", SrvUtil_CommandText(argv).c_str());
    ToolRun r = SrvUtil_RunAttached(argv);
    if (!r.started || r.code != 0)
        message_print(MSG_ERROR, "%s ==> %d\n", SrvUtil_CommandText(argv).c_str(), r.code);
    return r;
}

bool delete_rss(const std::string& name) {
    ToolRun r = kdmode({"-d", "delete", "RSS", name});
    if (!r.started || r.code != 0) {
        message_print(MSG_ERROR,
                      "Failed to remove the identity of '%s' as rss server from primary.\n",
                      name.c_str());
        return false;
    }
    message_print(MSG_OUT, "Remove the identity of '%s' as rss server succeeded.\n", name.c_str());
    SrvUtil_ShowRss();
    return true;
}

std::string trim(const std::string& s) {
    std::size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

}  // namespace

bool SrvRssCreate_ReadChunks(const std::string& cfg, std::string_view kdconfig, const char* kind,
                             const char* dbspace);

bool SrvRssExport_AddRss(const std::string& standby, bool confirm) {
    auto name = norm(standby);
    if (!name) return false;
    if (confirm) {
        message_print(MSG_OUT, "Record the identity of '%s' as rss server to primary\n",
                      name->c_str());
        if (!ask_continue(true)) return false;
    }
    ToolRun r = kdmode({"-d", "add", "RSS", *name});
    if (!r.started || r.code != 0) {
        message_print(MSG_WARNING,
                      "Failed to record the identity of '%s' as rss server to primary.\n",
                      name->c_str());
        return false;
    }
    message_print(MSG_OUT, "Record the identity of '%s' as rss server succeeded.\n", name->c_str());
    if (confirm) SrvUtil_ShowRss();
    return true;
}

bool SrvRssExport_DeleteRss(const std::string& standby, bool confirm) {
    auto name = norm(standby);
    if (!name) return false;
    if (confirm) {
        message_print(MSG_OUT, "Remove the identity of '%s' as rss server from primary\n",
                      name->c_str());
        if (!ask_continue(true)) return false;
    }
    return delete_rss(*name);
}

bool SrvRssExport_Export(std::string_view kdconfig, const std::string& dir,
                         const std::string& standby, bool confirm) {
    if (!have_dir() || !SrvUtil_KdconfigExists(kdconfig)) return false;
    std::string server = SrvEnv("KESTRIONSERVER");
    if (server.empty()) {
        message_print(MSG_ERROR, "No KESTRIONSERVER was set.\n");
        return false;
    }
    if (!running_state()) return false;
    if (!Path_IsDir(dir)) {
        message_print(MSG_ERROR, "Archive path %s is not a directory.\n", dir.c_str());
        return false;
    }
    std::string cfg = Path_AddName(dir, server + ".cfg"), arc = Path_AddName(dir, server + ".arc");
    auto name = norm(standby);
    if (!name) return false;
    if (confirm) {
        message_print(MSG_OUT, "This program will perform\n");
        message_print(MSG_OUT, "\t1. create config_file '%s'\n", cfg.c_str());
        message_print(MSG_OUT, "\t2. activate index page logging on server\n");
        message_print(MSG_OUT, "\t3. record the identity of '%s' as rss server\n", name->c_str());
        message_print(MSG_OUT, "\t4. archive server to '%s'\n", arc.c_str());
        if (!ask_continue(true)) return false;
    }
    std::vector<std::string> argv{SrvUtil_DbutilProgram("kivdb_dbsinfo_kst"), cfg};
    message_print(MSG_DEBUG, "command = %s\n", SrvUtil_CommandText(argv).c_str());
    ToolRun r = SrvUtil_RunAttached(argv);
    if (!r.started || r.code != 0) {
        message_print(MSG_ERROR, "%s ==> %d\n", SrvUtil_CommandText(argv).c_str(), r.code);
        message_print(MSG_ERROR, "Failed to create config_file %s.\n", cfg.c_str());
        return false;
    }
    message_print(MSG_OUT, "config_file %s created successfully.\n", cfg.c_str());
    auto users = KstrInfo_GetMaxUsers(kdconfig);
    if (!users) {
        message_print(MSG_ERROR, "Could not retrieve max users.\n");
        return false;
    }
    int fd = ::open(cfg.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    bool ok = fd >= 0 && fs_write_all(fd, "USERS " + std::to_string(*users) + "\n");
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    if (!ok) {
        message_print(MSG_ERROR, "Unable to open '%s' for appending USERS\n", cfg.c_str());
        return false;
    }
    ToolRun lib = kdmode({"-wf", "LOG_INDEX_BUILDS=1"});
    if (!lib.started || lib.code != 0) {
        message_print(MSG_ERROR, "Failed to activate index page logging on the primary server\n");
        return false;
    }
    message_print(MSG_OUT, "Activate index page logging on the primary server succeeded.\n");
    SrvRssExport_AddRss(*name, false);
    bool created = false;
    if (!SrvUtil_MakeArchiveFile(arc, created)) return false;
    if (!SrvArchive_Archive(kdconfig, 0, arc, 0, false)) {
        if (created) ::unlink(arc.c_str());
        return false;
    }
    if (!SrvUtil_AddKdhostsEntry(*name, standby)) return false;
    SrvUtil_ShowRss();
    return true;
}

namespace {

// The further chunks of a kind in an exported configuration file, in
// order: the path of each and its size (nullopt, after the messages when
// report is set, for a path without a size, which ends the list).
std::vector<std::pair<std::string, std::optional<std::string>>> further_chunks(
    const std::string& cfg, const char* kind, bool report = false) {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    std::ifstream in(cfg);
    std::vector<std::pair<std::string, std::string>> values;
    for (std::string line; std::getline(in, line);) {
        line = trim(line.substr(0, 1024));
        if (line.empty() || line[0] == ';' || line[0] == '!' || line[0] == '#') continue;
        std::size_t sp = line.find_first_of(" \t");
        std::string n = line.substr(0, sp);
        for (char& ch : n) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        values.emplace_back(n, sp == std::string::npos ? "" : trim(line.substr(sp)));
    }
    auto find = [&](const std::string& n) -> std::optional<std::string> {
        for (auto& [k, v] : values)
            if (k == n) return v;
        return std::nullopt;
    };
    for (int n = 2;; ++n) {
        std::string pname = std::string(kind) + "_CHUNK_PATH_" + std::to_string(n);
        std::string sname = std::string(kind) + "_CHUNK_SIZE_" + std::to_string(n);
        auto path = find(pname);
        if (!path) {
            if (report) message_print(MSG_DEBUG, "No %s found\n", pname.c_str());
            return out;
        }
        if (report) message_print(MSG_DEBUG, "Found %s = %s\n", pname.c_str(), path->c_str());
        auto size = find(sname);
        if (!size && report) {
            message_print(MSG_ERROR, "Found %s = %s\n", pname.c_str(), path->c_str());
            message_print(MSG_ERROR, "But no matching %s found\n", sname.c_str());
        }
        out.emplace_back(*path, size);
        if (!size) return out;
    }
}

}  // namespace

bool SrvRssCreate_Create(ServerConfig& c, const std::string& dir, const std::string& primary,
                         bool confirm) {
    if (!have_dir()) return false;
    std::string server = SrvEnv("KESTRIONSERVER");
    if (server.empty()) {
        message_print(MSG_ERROR, "No KESTRIONSERVER was set.\n");
        return false;
    }
    std::string machine = SrvEnv("KESTRIONKDHOSTS");
    if (Registry_KeyExists(machine, HKEY_LOCAL_MACHINE, "SOFTWARE\\KESTRION\\KDHOSTS\\" + server,
                           KEY_READ)) {
        message_print(MSG_OUT, "Database server %s already exists.\n", server.c_str());
        message_print(MSG_OUT, "Please delete the database server before running kivsrv rss.\n");
        return false;
    }
    if (!Path_IsDir(dir)) {
        message_print(MSG_ERROR, "Archive path %s is not a directory.\n", dir.c_str());
        return false;
    }
    auto name = norm(primary);
    if (!name) return false;
    std::string cfg = Path_AddName(dir, *name + ".cfg"), arc = Path_AddName(dir, *name + ".arc");
    if (!Path_IsFile(cfg)) {
        message_print(MSG_ERROR, "Config file %s does not exist.\n", cfg.c_str());
        return false;
    }
    if (!Path_IsFile(arc)) {
        message_print(MSG_ERROR, "archive file %s does not exist.\n", arc.c_str());
        return false;
    }
    if (confirm) {
        message_print(MSG_OUT, "This program will perform\n");
        message_print(MSG_OUT, "\t1. create rss server\n");
        message_print(MSG_OUT, "\t2. shutdown rss server\n");
        message_print(MSG_OUT, "\t3. restore rss server from '%s'\n", arc.c_str());
        message_print(MSG_OUT, "   4. connect rss server to primary '%s'\n", name->c_str());
        if (!ask_continue(true)) return false;
    }
    if (!SrvCreate_ReadConfigFile(cfg, c, false)) return false;
    // The exported paths are the primary's: on one machine they are its live
    // chunks, so no existing file, of the first chunks or the further ones,
    // is ever taken over here; all are looked at before anything is made.
    std::vector<std::string> paths{c.root_chunk_path, c.temp_chunk_path, c.log_chunk_path,
                                   c.kiv_chunk_path};
    for (const char* kind : {"ROOT", "TEMP", "LOG", "KIV"})
        for (auto& [path, size] : further_chunks(cfg, kind)) paths.push_back(path);
    for (const auto& p : paths)
        if (fs_lstat(p.c_str()) || fs_lstat((p + ".d").c_str()) || kst::storage_in_use(p)) {
            message_print(MSG_ERROR,
                          "The chunk file %s exists; give the standby server paths of its own in "
                          "%s.\n",
                          p.c_str(), cfg.c_str());
            return false;
        }
    if (!SrvCreate_Create(c, false)) return false;
    const std::pair<const char*, const char*> kinds[] = {
        {"ROOT", "rootdbs"}, {"TEMP", "temp"}, {"LOG", "log"}, {"KIV", "kiv"}};
    for (auto& [kind, dbspace] : kinds)
        if (!SrvRssCreate_ReadChunks(cfg, c.kdconfig_path, kind, dbspace)) return false;
    message_print(MSG_OUT, "Database server is being brought down.\n");
    if (!SrvState_Offline()) {
        message_print(MSG_WARNING, "Unable to bring the server to Off-Line state.\n");
        return false;
    }
    return SrvRestore_RestoreRss(c.kdconfig_path, arc, *name, primary, false);
}

bool SrvRssDrop_Drop(bool confirm) {
    if (!have_dir()) return false;
    auto s = SrvState_GetState();
    if (!s) return false;
    if (*s == SRV_RSS) {
        message_print(MSG_ERROR, "This command does not support in the RSS.\n");
        return false;
    }
    if (*s != SRV_ONLINE && *s != SRV_QUIESCENT) {
        message_print(MSG_ERROR, "Database server must be in Quiescent or On-Line state.\n");
        return false;
    }
    auto output = SrvUtil_RunStep({SrvUtil_Tool("kdstat"), "-g", "rss"});
    if (!output) return false;
    std::istringstream in(*output);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    std::string count, first;
    for (std::size_t i = 0; i + 1 < w.size(); ++i) {
        if (w[i] == "servers:" && count.empty()) count = w[i + 1];
        if (w[i] == "Writes" && first.empty()) first = w[i + 1];
    }
    message_print(MSG_DEBUG, "Number of RSS servers: %s\n", count.c_str());
    if (count == "0" || first.empty()) {
        message_print(MSG_ERROR, "No RSS available in the primary server.\n\n");
        message_print(MSG_OUT, "RSS Information:\n%s", output->c_str());
        return false;
    }
    message_print(MSG_DEBUG, "RSS: %s\n", first.c_str());
    if (confirm) {
        message_print(MSG_OUT, "Remove the identity of '%s' as rss server from primary\n",
                      first.c_str());
        if (!ask_continue(true)) return false;
    }
    return delete_rss(first);
}

// Further chunks of a standby: ROOT_CHUNK_PATH_2 and on.
bool SrvRssCreate_ReadChunks(const std::string& cfg, std::string_view kdconfig, const char* kind,
                             const char* dbspace) {
    std::ifstream probe(cfg);
    if (!probe) {
        message_print(MSG_ERROR, "Could not open file %s to read\n", cfg.c_str());
        return false;
    }
    for (auto& [path, size] : further_chunks(cfg, kind, true)) {
        if (!size) return false;
        if (!SrvExpand_Expand(kdconfig, std::atoll(size->c_str()) * 1024, path,
                              std::string(dbspace), false))
            return false;
    }
    return true;
}
