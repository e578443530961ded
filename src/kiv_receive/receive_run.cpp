// The session driver: the preference file, the client's start, receive and
// stop, and the clean-up after each of them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/path.h"
#include "base/pref.h"
#include "emi/console.h"
#include "kiv_receive/receive.h"
#include "kiv_receive/receive_msg.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "svc/adminrec.h"
#include "svc/secret.h"

namespace {

// The longest client command line, and the most of the start's output that
// is taken for the session's address.
constexpr std::size_t kCommandMax = 4096;
constexpr std::size_t kAddressMax = 4096;

// The client session's own preferences; the editor entries are the product's
// defaults and mean nothing to the command-line client.
const std::initializer_list<PrefEntry> kDefaults = {
    {"Options", "libraries", "guilib.a cilib.a uislib.a rfclib.a libAPItq.a cslib.a"},
    {"Options", "cv_label", "status"},
    {"Options", "fstack_limit", "20"},
    {"Options", "text_editor", "NOTEPAD.EXE %filename"},
    {"Options", "text_viewer", "NOTEPAD.EXE %filename"},
};

// The folder of the tool's files: <temp>/kiv_receive-<uid>, made for this
// user alone; one that somebody else could change is refused.
std::optional<std::string> private_dir() {
    auto temp = Path_GetTemp();
    if (!temp) {
        message_print(MSG_ERROR, "Cannot find the temporary folder.\n");
        return std::nullopt;
    }
    std::string dir = Path_AddName(*temp, "kiv_receive-" + std::to_string(::geteuid()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        message_print(MSG_ERROR, "Cannot create the folder %s: %s\n", dir.c_str(),
                      std::strerror(errno));
        return std::nullopt;
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
        message_print(MSG_ERROR, "The folder %s is not private to this user.\n", dir.c_str());
        return std::nullopt;
    }
    return dir;
}

// A new file of the template's form in dir, created exclusively.
std::optional<std::string> new_file(const std::string& dir, const char* tmpl) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto path = Path_MakeUnique(Path_AddName(dir, tmpl));
        if (!path) break;
        int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno != EEXIST) break;
    }
    return std::nullopt;
}

// Builds the session's preferences and writes them to a new file; its path,
// or nullopt after the message.
std::optional<std::string> write_preferences(const ReceiveOptions& opts, const std::string& dir,
                                             const std::string& admin) {
    if (!pref_Init(kDefaults)) {
        message_print(MSG_ERROR, "Failed to init preferences\n");
        return std::nullopt;
    }
    pref_Set("UNIX information", "User", admin.c_str(), PREF_SAVE);
    pref_Set("Options", "database", opts.database.c_str(), PREF_SAVE);
    pref_Set("Options", "engine_host", opts.host.c_str(), PREF_SAVE);
    if (!opts.start_session) {
        std::string home = Env_Get("HOME").value_or("/");
        pref_Set("UNIX information", "Home", home.c_str(), PREF_SAVE_IF_CHANGED);
    }
    auto file = new_file(dir, "KIV*****.INI");
    if (!file || !pref_Write(file->c_str())) {
        if (file) ::unlink(file->c_str());
        message_print(MSG_ERROR, "Failed to write preferences\n");
        return std::nullopt;
    }
    return file;
}

// Sets the variables that the client's commands inherit.
void export_environment(const std::string& dir, const std::string& pref_file) {
    if (!Env_Get("KIV_INI_FILE")) {
        receive_verbose("KIV_INI_FILE will be set to %s\n", pref_file.c_str());
        Env_Set("KIV_INI_FILE", pref_file);
    } else {
        receive_verbose("KIV_INI_FILE was already set to %s\n", Env_Get("KIV_INI_FILE")->c_str());
    }
    Env_Set("KIV_PREF_FILE", pref_file);
    if (!Env_Get("KIV_DBUPGRADE")) {
        Env_Set("KIV_UILOG", Path_AddName(dir, "dcm_ui.log"));
        Env_Set("KIV_ENGLOG", Path_AddName(dir, "dcm_eng.log"));
    }
}

// The whole of a file read from its start.
std::string contents(int fd) {
    ::lseek(fd, 0, SEEK_SET);
    return fs_read_all(fd).value_or("");
}

void write_stream(FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// The first line of the start's output, without its line end.
std::string address_of(const std::string& output) {
    std::string addr = output.substr(0, std::min(output.size(), kAddressMax));
    addr = addr.substr(0, addr.find('\n'));
    while (!addr.empty() && (addr.back() == '\r' || addr.back() == ' ')) addr.pop_back();
    return addr;
}

bool fits(const std::string& line) {
    if (line.size() <= kCommandMax) return true;
    message_print(MSG_ERROR, "Command (%.64s ...) is longer than %zu characters.\n", line.c_str(),
                  kCommandMax);
    return false;
}

// Runs a client command with its output captured, as the receive and the
// stop are run: the wait status, RECEIVE_FAILED when it could not be started.
// A failure is reported with what the command printed.
int run_captured(const std::vector<std::string>& argv) {
    std::string line = plat_join_command(argv);
    if (!fits(line)) return RECEIVE_FAILED;
    int status = 0;
    auto output = plat_run_capture(argv, &status);
    if (!output) status = RECEIVE_FAILED;
    receive_verbose("Execute command \"%s\"\nwith return ==> %d.\n", line.c_str(), status);
    if (output && !output->empty()) receive_verbose("%s\n", output->c_str());
    if (status != 0) {
        message_print(MSG_ERROR, "Failed to execute command %s\n", line.c_str());
        if (output && !output->empty()) write_stream(stderr, *output);
    }
    return status;
}

// Starts the session: the wait status of the start (RECEIVE_FAILED when it
// could not be started or printed no address) and the address.
int start_session(const ReceiveOptions& opts, const std::string& client,
                  const std::string& pref_file, std::string password, std::string& addr) {
    WipeOnExit wipe(password);
    std::vector<std::string> argv = receive_start_argv(opts, client, pref_file);
    std::string line = plat_join_command(argv);
    if (!fits(line)) return RECEIVE_FAILED;
    Fd out(plat_temp_file()), err(plat_temp_file());
    if (!out.valid() || !err.valid()) {
        message_print(MSG_ERROR, "Cannot create a temporary file: %s\n", std::strerror(errno));
        return RECEIVE_FAILED;
    }
    // The password goes to the client alone, in its environment.
    ::setenv("KIV_PASSWORD", password.c_str(), 1);
    auto status = plat_run(argv, ChildIo{-1, out.get(), err.get()});
    ::unsetenv("KIV_PASSWORD");
    int rc = status ? *status : RECEIVE_FAILED;
    receive_verbose("Execute command \"%s\"\nwith return ==> %d.\n", line.c_str(), rc);

    std::string output = contents(out.get());
    addr = address_of(output);
    if (opts.start_session) write_stream(stdout, output);
    if (rc != 0 || opts.start_session) write_stream(stderr, contents(err.get()));
    if (rc != 0) {
        message_print(MSG_ERROR, "Failed to execute command %s\n", line.c_str());
        return rc;
    }
    if (addr.empty()) {
        message_print(MSG_ERROR, "The command %s printed no session address.\n", line.c_str());
        return RECEIVE_FAILED;
    }
    return 0;
}

}  // namespace

int receive_run(const ReceiveOptions& opts) {
    auto record = prodadm_ReadAdminUserInfo();
    if (!record) {
        message_print(MSG_ERROR, "Cannot get admin user password.\n");
        return RECEIVE_FAILED;
    }
    std::string admin = record->user.empty() ? PRODADM_DEFAULT_USER : record->user;
    auto dir = private_dir();
    if (!dir) return RECEIVE_FAILED;
    auto pref_file = write_preferences(opts, *dir, admin);
    if (!pref_file) return RECEIVE_FAILED;
    export_environment(*dir, *pref_file);

    std::string client = Path_AddName(Path_AddName(opts.kiv_home, "bin"), "kiv");
    std::string addr;
    int rc = start_session(opts, client, *pref_file, record->password, addr);
    if (rc != 0) {
        Path_Destroy(*pref_file);
        return rc;
    }
    Env_Set("KIV_ADDR", addr);
    // The session stays for its user, with its preferences.
    if (opts.start_session) return 0;

    rc = run_captured(receive_dcm_argv(opts, client));
    int stopped = run_captured({client, "stop"});
    Path_Destroy(*pref_file);
    if (rc != 0) return rc;
    if (stopped != 0) return stopped;
    message_print(MSG_OUT, "Receive of DCM data done.\n");
    return 0;
}
