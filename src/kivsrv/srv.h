// What every command of kivsrv shares: the creation settings, the server's
// state, the server environment, the console question and the way the
// server's tools are run.
//
// The server is the one Kestrion instance of this home: its installation
// record (HKEY_LOCAL_MACHINE SOFTWARE\KESTRION\Kestline\<server>\Environment)
// names its folder KESTRIONDIR, whose bin holds the tools and whose etc holds
// the configuration file KDCONFIG. Messages go to the console through
// message_print; failures return false after their message.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbutil/kstrenv.h"

// The settings of one creation; zero-filled at the start of a run.
struct ServerConfig {
    int max_users = 0;
    std::string root_chunk_path, temp_chunk_path, log_chunk_path, kiv_chunk_path;
    std::int64_t root_chunk_mb = 0, temp_chunk_mb = 0, log_chunk_mb = 0, kiv_chunk_mb = 0;
    int log_files = 0;
    std::int64_t log_size_kb = 0;
    std::string kdconfig_path;
};

enum ServerState : int {
    SRV_ONLINE = 0,
    SRV_QUIESCENT = 1,
    SRV_OFFLINE = 2,
    SRV_TRANSITION = 3,
    SRV_RSS = 4,  // a read-only standby server
};

// ---- environment and names ---------------------------------------------------

// KstrEnv_SetEnv, SrvCreate_ServerNameNorm and SrvUtil_GetServerName: see
// dbutil/kstrenv.h.
// An environment value, "" when unset.
std::string SrvEnv(std::string_view name);
// $KESTRIONDIR/etc/$KDCONFIG.
std::string SrvUtil_KdconfigPath();

// ---- console -----------------------------------------------------------------

// Reads a yes/no answer from standard input: empty gives the default, "y"
// or "n" (any case, leading blanks skipped) the answer; anything else asks
// again. The end of input means no.
bool SrvUtil_AskYesNo(bool dflt);
// One line of console input without its leading white space; nullopt at the
// end of input. Longer lines than 255 characters are refused by the callers.
std::optional<std::string> SrvUtil_ReadLine();

// ---- files -------------------------------------------------------------------

// True when the path names an existing file; else prints that there is no
// database server.
bool SrvUtil_KdconfigExists(std::string_view kdconfig);
// True when the path opens for reading and writing as an existing device
// (not a regular file or directory): a tape drive.
bool SrvUtil_IsDevice(std::string_view path);
// Copies a file (written beside the target, synced, renamed over it).
bool SrvUtil_CopyFile(const std::string& from, const std::string& to);
// Makes sure an archive file is there for the archiver, which writes beside
// it and renames over it: made empty (and created set) when missing; a plain
// file that is there is left as it is, so a failed archive keeps it whole.
// Anything else there, a link above all, is refused after a message, never
// followed.
bool SrvUtil_MakeArchiveFile(const std::string& path, bool& created);

// ---- the server's tools ------------------------------------------------------

// A tool of the server's bin folder.
std::string SrvUtil_Tool(std::string_view name);
// A program of the product's dbutil folder.
std::string SrvUtil_DbutilProgram(std::string_view name);
// The text of a command for messages.
std::string SrvUtil_CommandText(const std::vector<std::string>& argv);

struct ToolRun {
    bool started = false;
    int code = -1;  // the exit code; -1 after a death by signal
    std::string output;
};
// Runs a command with its output captured; with input_file its standard
// input comes from that file.
ToolRun SrvUtil_Run(const std::vector<std::string>& argv, const char* input_file = nullptr);
// Runs a command on the console (its output is not captured).
ToolRun SrvUtil_RunAttached(const std::vector<std::string>& argv);
// Runs a command and reports it (the exit code, and with print_output the
// output, as debug text); its output, or nullopt after an error message when
// it could not run or exited other than 0.
std::optional<std::string> SrvUtil_RunStep(const std::vector<std::string>& argv,
                                           bool print_output = true);
// A private file in the temporary directory holding text, for a tool's
// standard input; removed at the end of the scope.
class AnswerFile {
public:
    explicit AnswerFile(std::string_view text);
    ~AnswerFile();
    AnswerFile(const AnswerFile&) = delete;
    AnswerFile& operator=(const AnswerFile&) = delete;
    const char* path() const { return path_.empty() ? nullptr : path_.c_str(); }

private:
    std::string path_;
};

// Waits until done() or the limit in seconds has passed, looking every
// 100 ms; true when done() held.
bool SrvUtil_WaitFor(double seconds, const std::function<bool()>& done);
