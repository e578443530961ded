// The creation flow of a server, its dbspaces and logical logs.
#include "kivsrv/srvcreate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/filesys.h"
#include "base/interrupt.h"
#include "base/path.h"
#include "base/security.h"
#include "emi/console.h"
#include "kestrion/server.h"
#include "kestrion/server_admin.h"
#include "kivsrv/srvops.h"
#include "kivsrv/srvparam.h"
#include "kivsrv/srvstate.h"
#include "kivsrv/srvsystem.h"
#include "platform/fs.h"
#include "platform/host.h"

namespace {

const char* kCanceled = "\nDatabase server create canceled.\n";

bool canceled() {
    if (!Interrupt_occurred()) return false;
    message_print(MSG_OUT, "%s", kCanceled);
    return true;
}

std::string group_key() {
    return "SOFTWARE\\KESTRION\\KESTLINE\\" + SrvEnv("KESTRIONSERVER") + "\\Security\\KRDBSA Group";
}

std::string kdhosts_key(std::string_view server) {
    return "SOFTWARE\\KESTRION\\KDHOSTS\\" + std::string(server);
}

// Creates a missing directory secured, giving the group full control; an
// existing directory is the administrator's and is left as it is.
bool make_chunk_dir(const std::string& dir, const AdminGroup& group) {
    if (Path_IsDir(dir)) return true;
    std::string parent = Path_RemoveNameLast(dir);
    if (parent != dir && !Path_IsDir(parent) && !make_chunk_dir(parent, group)) return false;
    message_print(MSG_DEBUG, "Creating directory %s.\n", dir.c_str());
    if (!FileSys_MakeSecureDir(dir.c_str(), 1)) {
        message_print(MSG_ERROR, "Failed to create directory: %s\n", dir.c_str());
        return false;
    }
    if (!FileSys_AddAccessDir(dir.c_str(), group.domain.c_str(), group.name.c_str(), 0)) {
        message_print(MSG_ERROR,
                      "Failed to grant Full Control permission to the group %s for directory %s.\n",
                      group.name.c_str(), dir.c_str());
        return false;
    }
    return true;
}

// The chunk files this process made, by identity: a clean-up removes these
// and nothing that was there before.
struct MadeChunk {
    std::string path;
    dev_t dev;
    ino_t ino;
};
std::vector<MadeChunk>& made_chunks() {
    static std::vector<MadeChunk> made;
    return made;
}

bool made_here(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    for (const auto& m : made_chunks())
        if (m.dev == st.st_dev && m.ino == st.st_ino) return true;
    return false;
}

bool make_chunk_file(const std::string& path, const char* label, const AdminGroup& group) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        message_print(MSG_ERROR, "Failed to create %s chunk file: %s\n", label, path.c_str());
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) == 0) made_chunks().push_back({path, st.st_dev, st.st_ino});
    ::close(fd);
    if (!FileSys_MakeFileSecure(path.c_str(), 1)) {
        message_print(MSG_ERROR, "Failed to make file secure: %s.\n", path.c_str());
        return false;
    }
    if (!FileSys_AddAccess(path.c_str(), 1, group.name.c_str(), 0)) {
        message_print(MSG_ERROR,
                      "Failed to grant Full Control permission to the group %s for file %s.\n",
                      group.name.c_str(), path.c_str());
        return false;
    }
    return true;
}

struct ChunkOf {
    const std::string* path;
    const char* label;
};

// The files of a server that a creation replaces: its configuration file,
// its catalogue directory, its chunks and the directories of their
// databases. They are renamed beside themselves (one file system, so
// nothing is copied) until the new server is made, and renamed back when
// it is not.
class OldServer {
public:
    // Takes the running server off-line, remembering whether it ran.
    bool stop() {
        auto state = SrvState_GetState();
        was_running_ = state && *state != SRV_OFFLINE;
        if (SrvState_Offline()) return true;
        message_print(MSG_ERROR,
                      "The existing database server could not be stopped; it is left as it is.\n");
        return false;
    }

    // Finds the server's files; false after a message when one of their
    // aside names is taken (left by a replacement that was killed).
    // The files of the server are the configuration file, the catalogue,
    // the chunks with their folders and the dbspaces' folders; others are
    // further paths that the administrator agreed to replace.
    static std::vector<std::string> files_of(const std::string& server,
                                             const std::string& kdconfig) {
        std::vector<std::string> paths{kdconfig, kst::server_dir(server)};
        for (const auto& ch : kst::server_chunks(server)) paths.push_back(ch.path);
        for (const auto& sp : kst::server_dbspaces(server)) paths.push_back(sp.dir);
        return paths;
    }

    bool plan(const std::string& server, const std::string& kdconfig,
              const std::vector<std::string>& others) {
        std::string catalogue = kst::server_dir(server);
        std::vector<std::string> paths = files_of(server, kdconfig);
        std::size_t own = paths.size();
        paths.insert(paths.end(), others.begin(), others.end());
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const std::string& p = paths[i];
            if (p.empty() || !fs_lstat(p.c_str())) continue;
            server_ = server_ || i < own;
            if (std::find(present_.begin(), present_.end(), p) != present_.end()) continue;
            // A dbspace inside the catalogue directory goes with it.
            if (p.rfind(catalogue + "/", 0) == 0) continue;
            if (fs_lstat(aside(p).c_str())) {
                message_print(MSG_ERROR,
                              "%s is in the way of keeping the existing database server; "
                              "move it away and try again.\n",
                              aside(p).c_str());
                return false;
            }
            present_.push_back(p);
        }
        return true;
    }

    bool set_aside() {
        for (const auto& p : present_) {
            if (!fs_rename(p.c_str(), aside(p).c_str())) {
                message_print(MSG_ERROR, "Unable to set %s aside: %s\n", p.c_str(),
                              std::strerror(errno));
                return false;
            }
            moved_.push_back(p);
            message_print(MSG_DEBUG, "Set aside %s.\n", p.c_str());
        }
        return true;
    }

    // The creation failed and its files are gone: the old server comes back
    // as it was, running again when it ran.
    void put_back(const std::string& kdconfig) {
        bool whole = true;
        for (auto it = moved_.rbegin(); it != moved_.rend(); ++it) {
            if (fs_lstat(it->c_str()) || !fs_rename(aside(*it).c_str(), it->c_str())) {
                message_print(MSG_WARNING, "The existing database server's %s is kept as %s.\n",
                              it->c_str(), aside(*it).c_str());
                whole = false;
            }
        }
        if (!whole) return;
        // The connectivity entry comes back with a server that was replaced,
        // not for other files that were only set aside.
        if (!moved_.empty() && server_) {
            Kdhosts_Update();
            message_print(MSG_OUT, "The existing database server has been put back.\n");
        }
        moved_.clear();
        if (was_running_ && !SrvState_Online(kdconfig))
            message_print(MSG_WARNING, "Unable to bring the server to On-Line state.\n");
    }

    // The new server is made: the old files go.
    void discard() {
        for (const auto& p : moved_)
            if (!fs_remove_tree(aside(p).c_str(), true))
                message_print(MSG_WARNING, "Could not delete %s\n", aside(p).c_str());
        moved_.clear();
    }

    // Neither server could be finished: the old files stay where they are,
    // named in a message.
    void keep_aside() {
        for (const auto& p : moved_)
            message_print(MSG_WARNING, "The existing database server's %s is kept as %s.\n",
                          p.c_str(), aside(p).c_str());
        moved_.clear();
    }

private:
    static std::string aside(const std::string& path) { return path + ".replaced"; }

    std::vector<std::string> present_, moved_;
    bool server_ = false;  // files of a server are among present_
    bool was_running_ = false;
};

// Where the new server's chunks go must be free for them: no storage that
// some server uses (other than the one being made again), no file with
// data. A folder "<chunk>.d" beside a chunk path holds databases; unless it
// is the replaced server's own it goes only when the administrator says so
// (asked, never with /y), and is set aside like the replaced server, so
// that a creation that fails gives it back. The chunk files that the
// settings' questions let go are set aside as well.
bool check_chunk_places(const ServerConfig& c, const std::string& server, bool confirm,
                        std::vector<std::string>& others) {
    const std::pair<const std::string*, const char*> chunks[] = {{&c.root_chunk_path, "root"},
                                                                 {&c.temp_chunk_path, "temp"},
                                                                 {&c.log_chunk_path, "log"},
                                                                 {&c.kiv_chunk_path, "kiv"}};
    auto own = OldServer::files_of(server, c.kdconfig_path);
    auto is_own = [&](const std::string& p) {
        return std::any_of(own.begin(), own.end(),
                           [&](const std::string& o) { return kst::storage_same(o, p); });
    };
    for (auto& [path, label] : chunks) {
        if (auto use = kst::storage_in_use(*path, server)) {
            message_print(MSG_ERROR, "The %s chunk %s is %s; it is left as it is.\n", label,
                          path->c_str(), use->c_str());
            return false;
        }
        if (fs_lstat(path->c_str()) && !is_own(*path)) {
            if (!Path_IsFile(*path) || !kst::storage_spare_file(*path)) {
                message_print(MSG_ERROR,
                              "%s holds data and is not a spare chunk file; it is left as it is.\n",
                              path->c_str());
                return false;
            }
            others.push_back(*path);
        }
        std::string folder = *path + ".d";
        if (!fs_lstat(folder.c_str()) || is_own(folder)) continue;
        bool agreed = false;
        if (confirm) {
            message_print(MSG_OUT,
                          "\nThe folder %s beside the %s chunk holds files of its own.\n"
                          "Would you like to delete it and everything in it? (Y/N) [N] ",
                          folder.c_str(), label);
            agreed = SrvUtil_AskYesNo(false);
        }
        if (!agreed) {
            message_print(MSG_ERROR,
                          "The folder %s is in the way of the %s chunk; it is left as it is.\n",
                          folder.c_str(), label);
            return false;
        }
        others.push_back(folder);
    }
    return true;
}

}  // namespace

bool SrvDelete_RemoveChunk(const std::string& path, bool its_folder) {
    std::string data = path + ".d";
    if (its_folder && Path_IsDir(data) && !Path_IsLink(data) && !fs_remove_tree(data.c_str(), true))
        return false;
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::optional<AdminGroup> SrvUtil_ReadAdminGroup() {
    AdminGroup g;
    for (auto [name, out] : {std::pair<const char*, std::string*>{"Domain", &g.domain},
                             std::pair<const char*, std::string*>{"Name", &g.name}}) {
        auto v = Registry_Read("", HKEY_LOCAL_MACHINE, group_key(), name, 33);
        if (!v) {
            message_print(MSG_DEBUG,
                          "Unable to read value \"%s\" from tree:HKEY_LOCAL_MACHINE\nkey:%s\n",
                          name, group_key().c_str());
            message_print(MSG_ERROR, "no database server installed in this machine.\n");
            return std::nullopt;
        }
        *out = *v;
    }
    return g;
}

bool SrvCreate_SetupFiles(const ServerConfig& c, bool cleanup) {
    ChunkOf chunks[] = {{&c.root_chunk_path, "root"},
                        {&c.temp_chunk_path, "temp"},
                        {&c.log_chunk_path, "log"},
                        {&c.kiv_chunk_path, "kiv"}};
    if (cleanup) {
        message_print(MSG_DEBUG, "Ignoring interrupts during cleanup.\n");
        Interrupt_ignore_ctrl_c();
        Interrupt_clear_flag();
        message_print(MSG_OUT, "Clean up database server's files....\n");
        if (Path_IsFile(c.kdconfig_path) && !SrvState_Offline()) {
            message_print(MSG_ERROR, "Server off-line failed.\n");
            return false;
        }
    }
    if (Path_IsThere(c.kdconfig_path) && ::unlink(c.kdconfig_path.c_str()) != 0) {
        message_print(MSG_ERROR, "Failed to delete the existing kdconfig file: %s\n",
                      c.kdconfig_path.c_str());
        return false;
    }
    if (cleanup) {
        SrvDelete_DeleteKdhosts();
        std::string err;
        if (!kst::server_remove(SrvEnv("KESTRIONSERVER"), &err))
            message_print(MSG_WARNING, "%s\n", err.c_str());
    }
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string& path = *chunks[i].path;
        // A clean-up takes back what this creation made and nothing else;
        // the folder of a chunk it made can only be its new dbspace's.
        if (cleanup) {
            if (made_here(path) && !SrvDelete_RemoveChunk(path, true))
                message_print(MSG_ERROR, "Failed to delete the existing %s chunk file: %s\n",
                              chunks[i].label, path.c_str());
            continue;
        }
        // What the creation replaces was set aside before; anything still
        // here appeared meanwhile and is not this creation's to delete.
        if (fs_lstat((path + ".d").c_str())) {
            message_print(MSG_ERROR,
                          "The folder %s is in the way of the %s chunk; it is left as it is.\n",
                          (path + ".d").c_str(), chunks[i].label);
            return false;
        }
        if (Path_IsThere(path) && !kst::storage_spare_file(path)) {
            message_print(MSG_ERROR,
                          "%s holds data and is not a spare chunk file; it is left as it is.\n",
                          path.c_str());
            return false;
        }
        // The root chunk may still be held for a moment by a stopping server.
        int tries = i == 0 ? 6 : 1;
        for (int t = 1; Path_IsThere(path); ++t) {
            if (SrvDelete_RemoveChunk(path, false)) break;
            if (t >= tries) {
                message_print(MSG_ERROR, "Failed to delete the existing %s chunk file: %s\n",
                              chunks[i].label, path.c_str());
                return false;
            }
            message_print(MSG_DEBUG,
                          "Could not delete the existing root chunk file: %s, retry %d\n",
                          path.c_str(), t);
            SrvUtil_WaitFor(3, [&] { return SrvDelete_RemoveChunk(path, false); });
        }
    }
    if (cleanup) return true;
    auto group = SrvUtil_ReadAdminGroup();
    if (!group) return false;
    for (auto& ch : chunks) {
        if (!make_chunk_dir(Path_RemoveNameLast(*ch.path), *group) ||
            !make_chunk_file(*ch.path, ch.label, *group))
            return false;
    }
    return true;
}

bool SrvCreate_InitServer(int users) {
    auto name = SrvUtil_GetServerName();
    if (!name || !OS_StartService("", *name, {"-isy"})) {
        message_print(MSG_ERROR, "Failed to start Kestline service.\n");
        message_print(MSG_OUT, "\tPossible resolutions:\n");
        message_print(MSG_OUT, "\t1. Turn off UAC (User Account Control)\n");
        message_print(MSG_OUT, "\t2. Run Command Prompt by 'Run as administrator'\n\n");
        return false;
    }
    message_print(MSG_OUT, "\nInitializing Disk Space and Shared Memory, please wait ...\n");
    bool up = false, failed = false;
    // The state is looked at until the server is up, at most ten pauses.
    SrvUtil_WaitFor(10.0 * std::max(users, 30), [&] {
        if (Interrupt_occurred()) return true;
        auto s = SrvState_GetState();
        if (!s) return failed = true;
        message_print(MSG_OUT, ".");
        return up = *s == SRV_ONLINE || *s == SRV_QUIESCENT;
    });
    message_print(MSG_OUT, "\n");
    if (canceled()) return false;
    if (!up) {
        message_print(MSG_ERROR, "Failed on initializing Disk Space and Shared Memory.\n");
        return false;
    }
    return true;
}

bool SrvCreate_CreateDbspace(std::string_view name, const std::string& chunk, std::int64_t mb,
                             std::string_view kdconfig) {
    if (!SrvState_Quiescent(kdconfig)) {
        message_print(MSG_ERROR, "Server Quiescent failed.\n");
        return false;
    }
    std::vector<std::string> argv{SrvUtil_Tool("kdspaces"), "-c", "-d", std::string(name)};
    if (name == "temp") argv.push_back("-t");
    argv.insert(argv.end(), {"-p", chunk, "-o", "0", "-s", std::to_string(mb * 1024)});
    std::string cmd = SrvUtil_CommandText(argv);
    message_print(MSG_DEBUG, "command = %s\n", cmd.c_str());
    ToolRun r = SrvUtil_Run(argv);
    if (!r.started) {
        message_print(MSG_ERROR, "Failed to run command \"%s\"", cmd.c_str());
        return false;
    }
    message_print(MSG_DEBUG, "%s ==> %d\n", cmd.c_str(), r.code);
    message_print(MSG_DEBUG, "%s\n", r.output.c_str());
    if (r.code == 0) return true;
    message_print(MSG_OUT, "\n%s", r.output.c_str());
    std::string n(name);
    message_print(MSG_ERROR, "Failed to create %s dbspace.\n", n.c_str());
    return false;
}

namespace {

// One step of the log move: runs the tool, tells a failure with its text.
bool log_step(const std::vector<std::string>& argv, const char* failure, bool archive = false) {
    message_print(MSG_OUT, ".");
    std::string cmd = SrvUtil_CommandText(argv);
    ToolRun r = SrvUtil_Run(argv);
    if (!r.started) {
        message_print(MSG_ERROR, "Failed to run command \"%s\"", cmd.c_str());
        return false;
    }
    message_print(MSG_DEBUG, "%s ==> %d\n", cmd.c_str(), r.code);
    bool ok = archive ? r.output.find("Program over") != std::string::npos : r.code == 0;
    if (!ok) {
        message_print(MSG_ERROR, failure, r.output.c_str());
        return false;
    }
    return !canceled();
}

}  // namespace

bool SrvCreate_CreateLogs(const ServerConfig& c) {
    if (!SrvCreate_CreateDbspace("log", c.log_chunk_path, c.log_chunk_mb, c.kdconfig_path))
        return false;
    if (canceled()) return false;
    for (int i = 0; i < c.log_files; ++i)
        if (!log_step({SrvUtil_Tool("kdparams"), "-a", "-d", "log"},
                      "Failed to create logical logs\n%s\n"))
            return false;
    const char* archive_failed = "Failed to create level 0 archive\n%s\n";
    if (!log_step({SrvUtil_Tool("kdtape"), "-s", "-U"}, archive_failed, true)) return false;
    for (int n : {2, 3})
        if (!log_step({SrvUtil_Tool("kdparams"), "-d", "-l", std::to_string(n), "-y"},
                      "Failed to drop original logical logs\n%s"))
            return false;
    return log_step({SrvUtil_Tool("kdmode"), "-l"},
                    "Failed to switch the current log file to the next available one\n%s\n") &&
           log_step({SrvUtil_Tool("kdmode"), "-c"},
                    "Failed to free first logical log file\n%s\n") &&
           log_step({SrvUtil_Tool("kdparams"), "-d", "-l", "1", "-y"},
                    "Failed to drop the first logical log\n%s\n") &&
           log_step({SrvUtil_Tool("kdtape"), "-s", "-U"}, archive_failed, true);
}

bool SrvCreate_WaitSystemDatabase(const char* check, const char* missing, const char* built) {
    std::vector<std::string> argv{SrvUtil_Tool("kdcheck"), "-cd", check};
    std::string cmd = SrvUtil_CommandText(argv);
    ToolRun last;
    bool ok = SrvUtil_WaitFor(300, [&] {
        if (Interrupt_occurred()) return true;
        last = SrvUtil_Run(argv);
        if (last.started) message_print(MSG_DEBUG, "%s ==> %d\n", cmd.c_str(), last.code);
        return !last.started || last.code == 0;
    });
    if (canceled()) return false;
    if (!last.started) {
        message_print(MSG_ERROR, "Failed to run command \"%s\"", cmd.c_str());
        return false;
    }
    message_print(MSG_OUT, "\n");
    if (ok && last.code == 0) {
        message_print(MSG_DEBUG, "%s", built);
        return true;
    }
    message_print(MSG_ERROR, "%s", missing);
    message_print(MSG_ERROR, "%s", last.output.c_str());
    return false;
}

bool SrvCreate_Create(ServerConfig& c, bool confirm) {
    std::string dir = SrvEnv("KESTRIONDIR");
    if (dir.empty()) {
        message_print(MSG_ERROR, "No KESTRIONDIR was set\n");
        return false;
    }
    std::string server = SrvEnv("KESTRIONSERVER");
    bool exists = Registry_KeyExists(SrvEnv("KESTRIONKDHOSTS"), HKEY_LOCAL_MACHINE,
                                     kdhosts_key(server), KEY_READ);
    if (exists) {
        message_print(MSG_OUT, "Database server by the name of %s already exists.\n",
                      server.c_str());
        if (confirm) {
            message_print(MSG_OUT, "\nWould you like to overwrite the database server? (Y/N) [Y] ");
            if (!SrvUtil_AskYesNo(true)) return false;
        }
    }
    SrvCreate_PrintConfig(c);
    if (confirm) {
        message_print(MSG_OUT, "\nWould you like to create the database server? (Y/N) [Y] ");
        if (!SrvUtil_AskYesNo(true)) return false;
    }
    if (Interrupt_occurred()) return false;
    std::vector<std::string> others;
    if (!check_chunk_places(c, server, confirm, others)) return false;
    // A server being replaced stops first and its files are set aside, so
    // that a creation that fails can give it back.
    OldServer old;
    bool replacing = Path_IsFile(c.kdconfig_path) || kst::server_exists(server);
    if (!old.plan(server, c.kdconfig_path, others) || (replacing && !old.stop())) return false;
    if (!old.set_aside()) {
        old.put_back(c.kdconfig_path);
        return false;
    }
    auto clean_up = [&] {
        if (SrvCreate_SetupFiles(c, true))
            old.put_back(c.kdconfig_path);
        else
            old.keep_aside();
        return false;
    };
    if (!SrvCreate_SetupFiles(c, false)) return clean_up();
    if (canceled()) return clean_up();
    if (!SrvCreate_WriteKdconfig(c) || canceled()) return clean_up();
    if (!Kdhosts_Update() || canceled()) return clean_up();
    if (!SrvCreate_InitServer(c.max_users) || canceled()) return clean_up();
    message_print(MSG_OUT, "Processing temp, log, and kiv dbspaces, please wait ...\n");
    if (!SrvCreate_CreateDbspace("temp", c.temp_chunk_path, c.temp_chunk_mb, c.kdconfig_path) ||
        canceled())
        return clean_up();
    if (!SrvCreate_CreateLogs(c) || canceled()) return clean_up();
    if (!SrvCreate_CreateDbspace("kiv", c.kiv_chunk_path, c.kiv_chunk_mb, c.kdconfig_path))
        return clean_up();
    if (!KstrInfo_SetParam(c.kdconfig_path, "DBSPACETEMP", "temp")) return clean_up();
    int fd = ::open(c.kdconfig_path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || !fs_write_all(fd,
                                "\n# Vardle Pelmora Braidwell defined parameters\n"
                                "ARCHIVEDEV      NUL          # Actual archive device\n")) {
        if (fd >= 0) ::close(fd);
        message_print(MSG_ERROR, "Unable to open %s for appending parameter ARCHIVEDEV\n",
                      c.kdconfig_path.c_str());
        old.keep_aside();
        return false;
    }
    ::close(fd);
    if (canceled() || canceled()) return clean_up();
    message_print(MSG_OUT, "\n");
    SrvState_Offline();
    SrvState_Online(c.kdconfig_path);
    message_print(
        MSG_OUT,
        "\nBuilding kstmaster, kstutils, kstuser, and kstadmin databases, please wait ...\n");
    if (!SrvCreate_WaitSystemDatabase("kstmaster:systables",
                                      "There is no kstmaster database available.\n",
                                      "Kstmaster database was built successfully.\n") ||
        !SrvCreate_WaitSystemDatabase("kstutils:bar_server",
                                      "There is no kstutils database built.\n",
                                      "Kstutils database was built successfully.\n") ||
        !SrvCreate_WaitSystemDatabase("kstuser:sysauth", "There is no kstuser database built.\n",
                                      "Kstuser database was built successfully.\n") ||
        !SrvCreate_WaitSystemDatabase("kstadmin:command_history",
                                      "There is no kstadmin database built.\n",
                                      "Kstadmin database was built successfully.\n"))
        return clean_up();
    if (canceled()) return clean_up();
    old.discard();
    return true;
}

// ---- connectivity entries ----------------------------------------------------

std::string SrvUtil_ServiceName() {
    auto v =
        Registry_Read("", HKEY_LOCAL_MACHINE,
                      "SOFTWARE\\KESTRION\\Kestline\\" + SrvEnv("KESTRIONSERVER") + "\\Environment",
                      "KESTRIONSERVICE", 256);
    return v && !v->empty() ? *v : "turbo";
}

bool Kdhosts_UpdateMachine(std::string_view machine, const std::string& key,
                           std::string_view host) {
    std::string m(machine);
    int disposition = 0;
    if (!Registry_Create(machine, HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS, &disposition)) {
        message_print(MSG_ERROR,
                      "Registry_Create() for %s failed on %s.\nMake sure you have the necessary "
                      "privilege to write to the registry on %s.\n",
                      key.c_str(), m.c_str(), m.c_str());
        return false;
    }
    message_print(MSG_DEBUG,
                  disposition == REG_CREATED_NEW_KEY ? "New registry key %s created.\n"
                                                     : "Existing key %s opened.\n",
                  key.c_str());
    std::pair<const char*, std::string> values[] = {{"HOST", std::string(host)},
                                                    {"OPTIONS", ""},
                                                    {"PROTOCOL", "kqsoctcp"},
                                                    {"SERVICE", SrvUtil_ServiceName()}};
    for (auto& [name, data] : values)
        if (!Registry_Write(machine, HKEY_LOCAL_MACHINE, key, name, REG_SZ, data)) {
            message_print(MSG_ERROR, "Registry_Write() for %s failed on %s.\n", data.c_str(),
                          m.c_str());
            return false;
        }
    return true;
}

bool Kdhosts_Update() {
    std::string regmachine = SrvEnv("REGMACHINE"), kdhosts = SrvEnv("KESTRIONKDHOSTS");
    std::string server = SrvEnv("KESTRIONSERVER");
    auto host = host_name();
    if (!host) message_print(MSG_WARNING, "gethostname() failed.\n");
    std::string h = host.value_or(server);
    message_print(MSG_DEBUG, "Value of HOST in KDHOSTS registry: %s\n", h.c_str());
    if (!Kdhosts_UpdateMachine(regmachine, kdhosts_key(server), h)) return false;
    if (kdhosts != regmachine) return Kdhosts_UpdateMachine(kdhosts, kdhosts_key(server), h);
    return true;
}

bool SrvUtil_AddKdhostsEntry(std::string_view server, std::string_view host) {
    std::string key = kdhosts_key(server);
    if (!Registry_Create("", HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS, nullptr)) {
        message_print(MSG_ERROR,
                      "Registry_Create() for %s failed.\nMake sure you have the necessary "
                      "privilege to write to the registry.\n",
                      key.c_str());
        return false;
    }
    std::pair<const char*, std::string> values[] = {{"HOST", std::string(host)},
                                                    {"OPTIONS", ""},
                                                    {"PROTOCOL", "kqsoctcp"},
                                                    {"SERVICE", SrvUtil_ServiceName()}};
    for (auto& [name, data] : values)
        if (!Registry_Write("", HKEY_LOCAL_MACHINE, key, name, REG_SZ, data)) {
            message_print(MSG_ERROR, "Registry_Write() for %s failed.\n", data.c_str());
            return false;
        }
    return true;
}

void SrvDelete_DeleteKdhosts() {
    std::string key = kdhosts_key(SrvEnv("KESTRIONSERVER"));
    std::string regmachine = SrvEnv("REGMACHINE"), kdhosts = SrvEnv("KESTRIONKDHOSTS");
    message_print(MSG_DEBUG, "Deleting registry key: %s.\n", key.c_str());
    if (!Registry_Delete(regmachine, HKEY_LOCAL_MACHINE, key))
        message_print(MSG_WARNING, "Registry_Delete() for %s failed on %s.\n", key.c_str(),
                      regmachine.c_str());
    if (kdhosts != regmachine && !Registry_Delete(kdhosts, HKEY_LOCAL_MACHINE, key))
        message_print(MSG_WARNING, "Registry_Delete() for %s failed on %s.\n", key.c_str(),
                      kdhosts.c_str());
}

bool Kivsrv_CreateDefaultServer(const std::string& dir) {
    if (!KstrEnv_SetEnv()) return false;
    ServerConfig c;
    c.max_users = kMinUsers;
    c.root_chunk_mb = 60;
    c.temp_chunk_mb = 40;
    c.log_chunk_mb = SrvCreate_LogMinimumMb(kMinUsers);
    c.kiv_chunk_mb = 80;
    // All four chunks named, so that the unattended flow has nothing to warn about.
    c.root_chunk_path = Path_AddName(dir, "rootdbs.000");
    c.temp_chunk_path = Path_AddName(dir, "tempdbs.000");
    c.log_chunk_path = Path_AddName(dir, "log.000");
    c.kiv_chunk_path = Path_AddName(dir, "kiv.000");
    c.kdconfig_path = SrvUtil_KdconfigPath();
    if (!Path_IsDir(dir) && !Path_Create(dir, 0700)) {
        message_print(MSG_ERROR, "Failed to create directory: %s\n", dir.c_str());
        return false;
    }
    return SrvCreate_CheckConfig(c, false) && SrvCreate_Create(c, false);
}
