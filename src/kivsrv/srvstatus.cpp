// kivsrv status and delete.
#include <unistd.h>

#include <sstream>

#include "base/path.h"
#include "base/security.h"
#include "emi/console.h"
#include "kestrion/server.h"
#include "kestrion/server_admin.h"
#include "kivsrv/srvcreate.h"
#include "kivsrv/srvops.h"
#include "kivsrv/srvparam.h"
#include "kivsrv/srvstate.h"
#include "platform/fs.h"
#include "svc/adminrec.h"

namespace {

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

std::string word_after(const std::string& text, std::string_view key) {
    auto w = words(text);
    for (std::size_t i = 0; i + 1 < w.size(); ++i)
        if (w[i] == key) return w[i + 1];
    return "";
}

const char* kModeLines[] = {
    "state:                 online mode\n",          "state:                 quiescent mode\n",
    "state:                 offline mode\n",         "state:                 recovery mode\n",
    "state:                 Read-Only (RSS) mode\n",
};

bool show_server(std::string_view kdconfig, ServerState state) {
    auto num = KstrInfo_GetParam(kdconfig, "SERVERNUM");
    if (!num) {
        message_print(MSG_ERROR, "No SERVERNUM was found.\n");
        return false;
    }
    auto users = KstrInfo_GetMaxUsers(kdconfig);
    if (!users) {
        message_print(MSG_ERROR, "Could not retrieve max users.\n");
        return false;
    }
    int sessions = 0;
    if (state != SRV_OFFLINE) {
        auto out = SrvUtil_RunStep({SrvUtil_Tool("kdstat"), "-u"});
        if (!out) return false;
        // The connections of the product's administrative database user,
        // as the administrator record names it.
        std::string admin = prodadm_AdminUserName();
        for (auto& w : words(*out)) sessions += w == admin;
    }
    auto tapedev = KstrInfo_GetParam(kdconfig, "TAPEDEV");
    if (!tapedev) {
        message_print(MSG_ERROR, "parameter TAPEDEV was not found from kdconfig.\n");
        return false;
    }
    std::string server = SrvEnv("KESTRIONSERVER");
    std::string key = "SOFTWARE\\KESTRION\\KDHOSTS\\" + server;
    auto service = Registry_Read("", HKEY_LOCAL_MACHINE, key, "SERVICE", 256);
    if (!service) {
        message_print(MSG_ERROR,
                      "Unable to read value \"SERVICE\" from tree:HKEY_LOCAL_MACHINE\nkey:%s\n",
                      key.c_str());
        return false;
    }
    message_print(MSG_OUT, "\n*** database server %s ***\n\n", server.c_str());
    message_print(MSG_OUT, "server number:         %s\n", num->c_str());
    message_print(MSG_OUT, "%s", kModeLines[state]);
    message_print(MSG_OUT, "maximum users allowed: %d\n", *users);
    if (state != SRV_OFFLINE) message_print(MSG_OUT, "number of users:       %d\n", sessions);
    message_print(MSG_OUT, "archive device:        %s\n", tapedev->c_str());
    message_print(MSG_OUT, "network service:       %s\n", service->c_str());
    return true;
}

bool show_logs(std::string_view kdconfig, ServerState state) {
    auto size = KstrInfo_GetParam(kdconfig, "LOGSIZE");
    if (!size) {
        message_print(MSG_ERROR, "No LOGSIZE was found in KDCONFIG.\n");
        return false;
    }
    auto files = KstrInfo_GetParam(kdconfig, "LOGFILES");
    if (!files) {
        message_print(MSG_ERROR, "No LOGFILES was found in KDCONFIG.\n");
        return false;
    }
    int free = 0;
    if (state != SRV_OFFLINE) {
        auto out = SrvUtil_RunStep({SrvUtil_Tool("kdstat"), "-l"});
        if (!out) return false;
        for (auto& w : words(*out)) free += w == "A------" || w == "U-B----" || w == "U-B---L";
    }
    message_print(MSG_OUT, "\n\n--- logical logs ---\n\n");
    message_print(MSG_OUT, "log size:             %s KBytes\n", size->c_str());
    message_print(MSG_OUT, "total number of logs: %s\n", files->c_str());
    if (state != SRV_OFFLINE) message_print(MSG_OUT, "number of free logs:  %d\n", free);
    return true;
}

bool show_dbspaces(ServerState state) {
    if (state != SRV_ONLINE) {
        message_print(MSG_OUT, "\nWARNING: dbspaces chunks listing are not available,\n");
        message_print(MSG_OUT, "         bring the database server to the 'On-Line'\n");
        message_print(MSG_OUT, "         state to see the listing.\n");
        return true;
    }
    auto out = SrvUtil_RunStep({SrvUtil_DbutilProgram("kivdb_dbsinfo_kst")}, false);
    if (!out) return false;
    message_print(MSG_OUT, "%s", out->c_str());
    return true;
}

bool show_rss(ServerState state) {
    if (state != SRV_ONLINE && state != SRV_RSS) return true;
    auto out = SrvUtil_RunStep({SrvUtil_Tool("kdstat"), "-g", "rss"});
    if (!out) return false;
    if (state != SRV_RSS) {
        std::string n = word_after(*out, "servers:");
        if (n.empty()) return true;
        message_print(MSG_DEBUG, "Number of RSS servers: %s\n", n.c_str());
        if (n == "0") return true;
    }
    message_print(MSG_OUT, "RSS Information:\n");
    message_print(MSG_OUT, "%s", out->c_str());
    return true;
}

}  // namespace

bool SrvStatus_ListDatabases(bool long_list, ServerState state) {
    if (state != SRV_ONLINE && state != SRV_RSS) {
        message_print(MSG_OUT, "\nWARNING: database listing are not available,\n");
        message_print(MSG_OUT, "         bring the database server to the 'On-Line'\n");
        message_print(MSG_OUT, "         state to see the listing.\n");
        return true;
    }
    std::vector<std::string> argv{SrvUtil_DbutilProgram("kivdb_names_kst")};
    if (long_list) argv.push_back("-l");
    auto out = SrvUtil_RunStep(argv);
    if (!out) return false;
    message_print(MSG_OUT, "\n\nDatabase List:\n\n");
    message_print(MSG_OUT, "%s", out->c_str());
    return true;
}

bool SrvStatus_Status(std::string_view kdconfig, StatusMode mode) {
    if (!SrvUtil_KdconfigExists(kdconfig)) return false;
    if (SrvEnv("KESTRIONDIR").empty()) {
        message_print(MSG_ERROR, "No KESTRIONDIR was set.\n");
        return false;
    }
    if (SrvEnv("KESTRIONSERVER").empty()) {
        message_print(MSG_ERROR, "No KESTRIONSERVER was set.\n");
        return false;
    }
    auto state = SrvState_GetState();
    if (!state) return false;
    if (*state == SRV_OFFLINE) message_print(MSG_WARNING, "Database server is Off-Line.\n");
    if (!show_server(kdconfig, *state)) return false;
    if ((mode == STATUS_LOGS || mode == STATUS_ALL) && !show_logs(kdconfig, *state)) return false;
    if (*state == SRV_OFFLINE) return true;
    if ((mode == STATUS_DBSPACES || mode == STATUS_ALL) && !show_dbspaces(*state)) return false;
    if (mode == STATUS_PLAIN || mode == STATUS_ALL)
        return SrvStatus_ListDatabases(true, *state) && show_rss(*state);
    return true;
}

bool SrvUtil_ShowRss() {
    if (SrvEnv("KESTRIONDIR").empty()) {
        message_print(MSG_ERROR, "No KESTRIONDIR was set.\n");
        return false;
    }
    if (!SrvState_GetState()) return false;
    message_print(MSG_OUT, "\nRSS Information:\n");
    std::vector<std::string> argv{SrvUtil_Tool("kdstat"), "-g", "rss"};
    message_print(MSG_DEBUG, "command = %s\n", SrvUtil_CommandText(argv).c_str());
    ToolRun r = SrvUtil_RunAttached(argv);
    if (!r.started || r.code != 0) {
        message_print(MSG_ERROR, "%s ==> %d\n", SrvUtil_CommandText(argv).c_str(), r.code);
        message_print(MSG_ERROR, "Failed to show rss info\n");
        return false;
    }
    return true;
}

bool SrvDelete_GetChunkPaths(std::vector<std::string>& paths) {
    std::vector<std::string> argv{SrvUtil_Tool("kdstat"), "-D"};
    std::string cmd = SrvUtil_CommandText(argv);
    ToolRun r = SrvUtil_Run(argv);
    if (!r.started) {
        message_print(MSG_ERROR, "Failed to run command \"%s\"\n", cmd.c_str());
        return false;
    }
    message_print(MSG_DEBUG, "%s return ==> %d.\n%s", cmd.c_str(), r.code, r.output.c_str());
    if (r.code != 0) {
        message_print(MSG_ERROR, "Failed to execute \"%s\"\n%s", cmd.c_str(), r.output.c_str());
        return false;
    }
    // One chunk a line after the heading that ends in "pathname"; a path
    // may hold blanks, so it is the rest of the line after six words.
    std::istringstream in(r.output);
    std::string line;
    bool table = false;
    while (std::getline(in, line)) {
        auto w = words(line);
        if (!table) {
            table = !w.empty() && w.back() == "pathname";
            continue;
        }
        if (w.size() > 2 && w.back() == "maximum") break;
        std::size_t pos = 0;
        for (int k = 0; k < 6 && pos != std::string::npos; ++k) {
            pos = line.find_first_not_of(" \t", pos);
            pos = pos == std::string::npos ? pos : line.find_first_of(" \t", pos);
        }
        if (pos == std::string::npos) continue;
        std::string path = line.substr(line.find_first_not_of(" \t", pos));
        // A directory is a dbspace made without a chunk file: the
        // administrator's, left in place.
        if (!path.empty() && path[0] == '/' && !Path_IsDir(path)) paths.push_back(path);
    }
    return true;
}

namespace {

void save_log(const std::string& dir, const char* name, const char* copy_warning,
              const char* open_warning) {
    std::string path = Path_AddName(dir, name), copy = path + ".sav";
    if (!SrvUtil_CopyFile(path, copy))
        message_print(MSG_WARNING, copy_warning, path.c_str());
    else
        message_print(MSG_DEBUG, "A copy of the %s has been saved as %s\n", path.c_str(),
                      copy.c_str());
    if (!fs_replace_file(path, "", 0644)) message_print(MSG_WARNING, open_warning, path.c_str());
}

}  // namespace

bool SrvDelete_Delete(std::string_view kdconfig, bool confirm) {
    if (!SrvUtil_KdconfigExists(kdconfig)) return false;
    std::string dir = SrvEnv("KESTRIONDIR");
    if (dir.empty()) {
        message_print(MSG_ERROR, "No KESTRIONDIR was set.\n");
        return false;
    }
    std::string server = SrvEnv("KESTRIONSERVER");
    // A standby that its primary dropped cannot run again: it goes as it
    // stands, off-line, its chunks taken from its own catalogue.
    bool dropped = kst::server_primary(server) && !kst::server_recorded_by_primary(server);
    if (dropped) {
        message_print(MSG_OUT,
                      "The standby server is no longer recorded by its primary; it is deleted "
                      "off-line.\n");
    } else if (!SrvState_Online(kdconfig)) {
        message_print(MSG_WARNING, "Unable to bring the server to On-Line state.\n");
        return false;
    }
    message_print(MSG_OUT, "\n*** WARNING ***\n");
    message_print(MSG_OUT, "\nThis operation will delete the database server\n");
    message_print(MSG_OUT, "\nThe following databases will be deleted:\n");
    SrvStatus_ListDatabases(true, dropped ? SRV_OFFLINE : SRV_ONLINE);
    if (confirm) {
        message_print(MSG_OUT, "*** WARNING ***\n");
        message_print(MSG_OUT, "the above databases will all be *DESTROYED* if you continue.\n");
        message_print(MSG_OUT, "Continue (Y/N)? [N] ");
        if (!SrvUtil_AskYesNo(false)) return false;
    }
    std::vector<std::string> chunks;
    if (dropped) {
        for (const auto& c : kst::server_chunks(server))
            if (!Path_IsDir(c.path)) chunks.push_back(c.path);
    }
    if ((!dropped && !SrvDelete_GetChunkPaths(chunks)) || chunks.empty()) {
        message_print(MSG_ERROR, "Unable to get chunk file listing.\n");
        return false;
    }
    // A chunk that is also another server's storage is not this server's to
    // delete: nothing is touched until the listing is set right.
    for (const auto& path : chunks)
        if (auto use = kst::storage_in_use(path, server)) {
            message_print(MSG_ERROR, "The chunk %s is also %s; the server is not deleted.\n",
                          path.c_str(), use->c_str());
            return false;
        }
    // The folders "<chunk>.d" that go with their chunks are the dbspaces'
    // own; a folder of that name that the server did not make stays.
    std::vector<bool> folder(chunks.size());
    auto spaces = kst::server_dbspaces(server);
    for (std::size_t i = 0; i < chunks.size(); ++i)
        for (const auto& sp : spaces)
            if (kst::storage_same(sp.dir, chunks[i] + ".d")) folder[i] = true;
    message_print(MSG_OUT, "Database server is being brought down.\n");
    if (!dropped && !SrvState_Offline()) {
        message_print(MSG_WARNING, "Unable to bring the server to Off-Line state.\n");
        return false;
    }
    int retries = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        message_print(MSG_DEBUG, "chunkFiles[%zu]: %s\n", i, chunks[i].c_str());
        while (!SrvDelete_RemoveChunk(chunks[i], folder[i])) {
            if (++retries > 5) {
                message_print(MSG_ERROR, "Could not delete chunk file: %s\n", chunks[i].c_str());
                return false;
            }
            message_print(MSG_DEBUG, "Could not delete chunk file: %s, retry %d\n",
                          chunks[i].c_str(), retries);
            SrvUtil_WaitFor(3, [&] { return SrvDelete_RemoveChunk(chunks[i], folder[i]); });
        }
    }
    save_log(dir, "kestline.log", "Unable to save a copy of \"%s\".\n",
             "Failed to open MSGPATH file: %s\n");
    save_log(dir, "console.log", "Unable to save a copy of %s\n",
             "Failed to open CONSOLE file: %s\n");
    SrvDelete_DeleteKdhosts();
    std::string cfg(kdconfig), err;
    if (::unlink(cfg.c_str()) != 0)
        message_print(MSG_WARNING, "Could not delete the KDCONFIG file: %s\n", cfg.c_str());
    if (!kst::server_remove(SrvEnv("KESTRIONSERVER"), &err))
        message_print(MSG_WARNING, "%s\n", err.c_str());
    message_print(MSG_OUT, "Database Server has been deleted.\n");
    return true;
}
