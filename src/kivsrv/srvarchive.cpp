// kivsrv archive and restore, plain and as a standby server.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <ctime>

#include "base/path.h"
#include "emi/console.h"
#include "kivsrv/srvcreate.h"
#include "kivsrv/srvops.h"
#include "kivsrv/srvparam.h"
#include "kivsrv/srvstate.h"

namespace {

constexpr std::int64_t kMinDeviceKb = 10240;

bool have_server(std::string_view kdconfig) {
    if (!SrvUtil_KdconfigExists(kdconfig)) return false;
    if (!SrvEnv("KESTRIONDIR").empty()) return true;
    message_print(MSG_ERROR, "No KESTRIONDIR was set.\n");
    return false;
}

bool state_is(std::initializer_list<ServerState> states, const char* message) {
    auto s = SrvState_GetState();
    if (!s) return false;
    for (auto st : states)
        if (*s == st) return true;
    message_print(MSG_ERROR, "%s", message);
    return false;
}

std::string label(int level) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "level%d_%.2d%.2d_%d_%.2d%.2d", level, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
    return buf;
}

std::optional<std::string> param(std::string_view kdconfig, const char* name) {
    auto v = KstrInfo_GetParam(kdconfig, name);
    if (!v) {
        std::string p(kdconfig);
        message_print(MSG_ERROR, "parameter %s was not found from %s.\n", name, p.c_str());
    }
    return v;
}

}  // namespace

bool SrvArchive_Archive(std::string_view kdconfig, int level, std::optional<std::string> device,
                        std::int64_t size_kb, bool confirm) {
    if (!have_server(kdconfig)) return false;
    if (!state_is({SRV_ONLINE, SRV_QUIESCENT},
                  "Database server must be in Quiescent or On-Line state.\n"))
        return false;
    if (level < 0 || level > 2) {
        message_print(MSG_ERROR, "Archive level '%d' out of range, must be 0, 1, or 2.\n", level);
        return false;
    }
    auto tapedev = param(kdconfig, "TAPEDEV");
    if (!tapedev) return false;
    auto tapesize = param(kdconfig, "TAPESIZE");
    if (!tapesize) return false;
    std::string lbl = label(level);
    long long tape_kb = std::atoll(tapesize->c_str());
    if (device && (Path_IsDir(*device) || Path_IsFile(*device))) {
        size_kb = 0;
    } else if (size_kb == 0) {
        size_kb = tape_kb;
        if (size_kb < kMinDeviceKb) {
            message_print(MSG_WARNING,
                          "device size %lld Kbytes is too small\n          reset it to the minimum "
                          "size %lld.\n",
                          static_cast<long long>(size_kb), static_cast<long long>(kMinDeviceKb));
            size_kb = kMinDeviceKb;
        }
    } else if (size_kb < kMinDeviceKb) {
        message_print(MSG_ERROR,
                      "Device Size %lld Kbytes is too small, the minimum size is %lld.\n",
                      static_cast<long long>(size_kb), static_cast<long long>(kMinDeviceKb));
        return false;
    }
    auto archivedev = param(kdconfig, "ARCHIVEDEV");
    if (!archivedev) return false;
    if (!device) {
        if (strcasecmp(archivedev->c_str(), "NUL") == 0) {
            message_print(
                MSG_ERROR,
                "parameter ARCHIVEDEV is set to NUL now.\n        archive device need to be "
                "specified at the first time by /d option\n        which will set the "
                "parameter ARCHIVEDEV to a device name or directory.\n");
            return false;
        }
        device = *archivedev;
    }
    std::string target;
    bool file_archive = true, created = false;
    if (Path_IsDir(*device)) {
        if (!Path_IsWritable(*device)) {
            message_print(MSG_ERROR, "Archive directory %s is not writable.\n", device->c_str());
            return false;
        }
        target = Path_AddName(*device, lbl);
        if (Path_IsThere(target)) {
            message_print(MSG_WARNING, "%s already exist overwrite ? (Y/N) [N] ", target.c_str());
            if (!SrvUtil_AskYesNo(false)) return false;
        }
    } else if (SrvUtil_IsDevice(*device)) {
        message_print(MSG_DEBUG, "Archive device is a tape drive.\n");
        target = *device;
        file_archive = false;
    } else if (Path_IsFile(*device)) {
        message_print(MSG_DEBUG, "Archive device %s\n", device->c_str());
        target = *device;
    } else {
        message_print(MSG_ERROR, "Archive device %s does not exist.\n", device->c_str());
        return false;
    }
    if (!file_archive) {
        // The archive is written by the engine into a file; a tape drive
        // would need a tape format of its own.
        message_print(MSG_ERROR,
                      "Archive device %s is a tape drive; tape drives are not supported.\n",
                      device->c_str());
        return false;
    }
    if (confirm) {
        message_print(MSG_OUT, "\tArchive Level:\t%d\n", level);
        message_print(MSG_OUT, "\tArchive Device:\t%s\n", device->c_str());
        message_print(MSG_OUT, "\tDevice Size:\t%lld Kbytes\n", static_cast<long long>(size_kb));
        message_print(MSG_OUT, "\tDevice Label:\t%s\n", lbl.c_str());
        message_print(MSG_OUT, "\nAre you sure you want to continue? (Y/N) [Y] ");
        if (!SrvUtil_AskYesNo(true)) return false;
    }
    if (Path_IsDir(*device) && !SrvUtil_MakeArchiveFile(target, created)) return false;
    auto undo = [&] {
        if (created) ::unlink(target.c_str());
        return false;
    };
    if (strcasecmp(device->c_str(), archivedev->c_str()) != 0 &&
        !KstrInfo_SetParam(kdconfig, "ARCHIVEDEV", *device))
        return undo();
    if (size_kb != tape_kb && !KstrInfo_SetParam(kdconfig, "TAPESIZE", std::to_string(size_kb)))
        return undo();
    if (!KstrInfo_SetParam(kdconfig, "TAPEDEV", target)) return undo();
    std::vector<std::string> argv{SrvUtil_Tool("kdtape"), "-s", "-L", std::to_string(level)};
    std::string cmd = SrvUtil_CommandText(argv);
    message_print(MSG_DEBUG, "command = %s\n", cmd.c_str());
    AnswerFile answers("\n");
    if (!answers.path())
        message_print(MSG_WARNING, "Failed to create a temp file for unattended purpose\n");
    ToolRun r = SrvUtil_Run(argv, answers.path());
    if (!r.started || r.code != 0) {
        message_print(MSG_OUT, "%s", r.output.c_str());
        message_print(MSG_ERROR, "%s ==> %d\n", cmd.c_str(), r.code);
        message_print(MSG_ERROR, "Archive of database server failed.\n");
        return undo();
    }
    if (level == 0) {
        std::string copy = std::string(kdconfig) + "." + lbl;
        if (SrvUtil_CopyFile(std::string(kdconfig), copy)) {
            message_print(
                MSG_OUT,
                "\nA copy of the database server's config file\nhas been saved as %s\nthis "
                "file maybe needed for future restore\nmake a back up copy together with "
                "the archive media is recommended\n\n",
                copy.c_str());
        } else {
            std::string p(kdconfig);
            message_print(
                MSG_WARNING,
                "Unable to save a copy of database server kdconfig file.\nYou must save a "
                "copy of %s\n",
                p.c_str());
            message_print(MSG_WARNING, "in order to restore properly in the future.\n");
        }
    }
    // The archive device goes back from the archive just written to the
    // device's own name, so that the server's tool, run by hand, never
    // writes over that archive.
    if (file_archive) {
        std::string next = Path_AddName(*device, "TAPE");
        if (next.empty() || !KstrInfo_SetParam(kdconfig, "TAPEDEV", next)) {
            std::string p(kdconfig);
            message_print(MSG_ERROR,
                          "Cannot set TAPEDEV to %s in %s.\nThe archive %s is complete, but "
                          "TAPEDEV still names it.\n",
                          next.c_str(), p.c_str(), target.c_str());
            return false;
        }
    }
    message_print(MSG_OUT, "Database server archive succeeded.\n");
    return true;
}

namespace {

// The device of a restore: the one given or TAPEDEV; an existing file.
std::optional<std::string> restore_device(std::string_view kdconfig,
                                          const std::optional<std::string>& device,
                                          const char* not_a_file) {
    auto tapedev = KstrInfo_GetParam(kdconfig, "TAPEDEV");
    if (!tapedev) {
        message_print(MSG_ERROR, "No TAPEDEV was found.\n");
        return std::nullopt;
    }
    std::string dev = device.value_or(*tapedev);
    if (!Path_IsThere(dev)) {
        message_print(MSG_ERROR, "Archive device %s does not exist.\n", dev.c_str());
        return std::nullopt;
    }
    if (!Path_IsFile(dev)) {
        message_print(MSG_ERROR, not_a_file, dev.c_str());
        return std::nullopt;
    }
    return dev;
}

bool point_tapedev(std::string_view kdconfig, const std::string& dev) {
    auto tapedev = KstrInfo_GetParam(kdconfig, "TAPEDEV");
    return tapedev == dev || KstrInfo_SetParam(kdconfig, "TAPEDEV", dev);
}

bool restore_warning(bool confirm, const std::string& dev, bool rss) {
    if (!confirm) return true;
    message_print(MSG_OUT, rss ? "WARNING: this program will restore database server as rss\n"
                               : "WARNING: this program will restore database server\n");
    message_print(MSG_OUT, "         from an archive. All existing data will be destroyed.\n");
    message_print(MSG_OUT, "         \nArchive Device: %s\n", dev.c_str());
    message_print(MSG_OUT, "\nAre you sure you want to continue? (Y/N) [N] ");
    return SrvUtil_AskYesNo(false);
}

}  // namespace

bool SrvRestore_Restore(std::string_view kdconfig, std::optional<std::string> device,
                        bool confirm) {
    if (!have_server(kdconfig)) return false;
    if (!state_is({SRV_OFFLINE}, "Database server must be Off-Line.\n")) return false;
    auto dev =
        restore_device(kdconfig, device,
                       "Archive device %s\n        is not a file, should be a tape device or "
                       "a file.\n");
    if (!dev) return false;
    // The question comes before anything is changed.
    if (!restore_warning(confirm, *dev, false)) return false;
    if (!point_tapedev(kdconfig, *dev)) return false;
    std::vector<std::string> argv{SrvUtil_Tool("kdtape"), "-r"};
    std::string cmd = SrvUtil_CommandText(argv);
    message_print(MSG_DEBUG, "command = \"%s\"\n", cmd.c_str());
    ToolRun r = SrvUtil_RunAttached(argv);
    message_print(MSG_DEBUG, "%s ==> %d\n", cmd.c_str(), r.code);
    if (!r.started || r.code != 0) {
        message_print(MSG_ERROR, "Restore of database server failed.\n");
        return false;
    }
    message_print(MSG_OUT, "Database server restored successfully.\n");
    return true;
}

bool SrvRestore_RestoreRss(std::string_view kdconfig, std::optional<std::string> archive,
                           const std::string& primary, const std::string& primary_host,
                           bool confirm) {
    if (!have_server(kdconfig)) return false;
    if (!state_is({SRV_OFFLINE}, "Database server must be Off-Line.\n")) return false;
    auto dev = restore_device(kdconfig, archive,
                              "Archive device %s\n        is not a file, should be a file.\n");
    if (!dev) return false;
    if (!restore_warning(confirm, *dev, true)) return false;
    if (!point_tapedev(kdconfig, *dev)) return false;
    std::vector<std::string> argv{SrvUtil_Tool("kdtape"), "-p"};
    std::string cmd = SrvUtil_CommandText(argv);
    AnswerFile answers("\ny\nn\nn\n");
    if (!answers.path())
        message_print(MSG_WARNING, "Failed to create a temp file for unattended purpose\n");
    message_print(MSG_DEBUG, "command = \"%s\"\n", cmd.c_str());
    ToolRun r = SrvUtil_Run(argv, answers.path());
    message_print(MSG_OUT, "%s", r.output.c_str());
    if (!r.started || r.code != 0) {
        message_print(MSG_ERROR, "%s ==> %d\n", cmd.c_str(), r.code);
        message_print(MSG_ERROR, "database server restore failed.\n");
        return false;
    }
    if (!SrvUtil_AddKdhostsEntry(primary, primary_host) ||
        !SrvRestore_ConnectPrimary(primary, false))
        return false;
    message_print(MSG_OUT, "Database server restored as rss successfully.\n");
    if (confirm) SrvUtil_ShowRss();
    return true;
}

bool SrvRestore_ConnectPrimary(const std::string& primary, bool confirm) {
    if (SrvEnv("KESTRIONDIR").empty()) {
        message_print(MSG_ERROR, "No KESTRIONDIR was set.\n");
        return false;
    }
    // A restored standby is off-line; the mode tool starts following.
    if (confirm) {
        message_print(MSG_OUT, "Connect rss server to primary '%s'\n", primary.c_str());
        message_print(MSG_OUT, "\nAre you sure you want to continue? (Y/N) [Y] ");
        if (!SrvUtil_AskYesNo(true)) return false;
    }
    std::string kdconfig = SrvUtil_KdconfigPath();
    if (!SrvState_Quiescent(kdconfig)) return false;
    std::vector<std::string> argv{SrvUtil_Tool("kdmode"), "-d", "RSS", primary};
    std::string cmd = SrvUtil_CommandText(argv);
    message_print(MSG_DEBUG, "command = %s\n", cmd.c_str());
    ToolRun r = SrvUtil_RunAttached(argv);
    if (r.started && r.code == 0 && SrvState_Online(kdconfig)) {
        message_print(MSG_OUT, "Connect rss server to primary '%s' successfully.\n",
                      primary.c_str());
        return true;
    }
    if (confirm) message_print(MSG_WARNING, "%s ==> %d\n", cmd.c_str(), r.code);
    message_print(MSG_ERROR, "Failed to connect RSS server to Primary server '%s'.\n",
                  primary.c_str());
    message_print(
        MSG_OUT, "Please check the Kestrion log on Primary server and RSS server for the cause.\n");
    message_print(MSG_OUT, "After the issue resolved, run '%s' to set environments.\n",
                  Path_AddName(SrvEnv("KESTRIONDIR"), "setenv").c_str());
    message_print(MSG_OUT, "And then run '%s' again.\n", cmd.c_str());
    return false;
}
