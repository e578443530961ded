// The server environment, names, console questions and tool runs of kivsrv.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "base/env.h"
#include "base/path.h"
#include "base/product.h"
#include "base/security.h"
#include "emi/console.h"
#include "kivsrv/srv.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/process.h"

std::string SrvEnv(std::string_view name) {
    return Env_Get(name).value_or("");
}

std::string SrvUtil_KdconfigPath() {
    return Path_AddName(Path_AddName(SrvEnv("KESTRIONDIR"), "etc"), SrvEnv("KDCONFIG"));
}

std::optional<std::string> SrvUtil_ReadLine() {
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t start = line.find_first_not_of(" \t");
    return start == std::string::npos ? "" : line.substr(start);
}

bool SrvUtil_AskYesNo(bool dflt) {
    for (;;) {
        auto answer = SrvUtil_ReadLine();
        // Nobody is there to agree: the end of input never means yes.
        if (!answer) return false;
        if (answer->empty()) return dflt;
        if ((*answer)[0] == 'Y' || (*answer)[0] == 'y') return true;
        if ((*answer)[0] == 'N' || (*answer)[0] == 'n') return false;
        message_print(MSG_WARNING, "Unknown Answer \"%s\", please try again > ",
                      answer->substr(0, 255).c_str());
    }
}

bool SrvUtil_KdconfigExists(std::string_view kdconfig) {
    if (Path_IsFile(kdconfig)) return true;
    std::string path(kdconfig);
    message_print(MSG_DEBUG, "Kdconfig file: %s was not found.\nDatabase server does not exist.\n",
                  path.c_str());
    message_print(MSG_OUT, "*** No Database Server ***\n");
    return false;
}

bool SrvUtil_IsDevice(std::string_view path) {
    std::string p(path);
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return false;
    int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool SrvUtil_CopyFile(const std::string& from, const std::string& to) {
    int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    auto text = fs_read_all(fd);
    ::close(fd);
    return text && fs_replace_file(to, *text, 0644);
}

bool SrvUtil_MakeArchiveFile(const std::string& path, bool& created) {
    created = false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        created = true;
        ::close(fd);
        return true;
    }
    struct stat st {};
    if (errno == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    if (errno == EEXIST)
        message_print(MSG_ERROR, "Archive file %s is not a plain file.\n", path.c_str());
    else
        message_print(MSG_ERROR, "Failed to create a archive file %s\n", path.c_str());
    return false;
}

std::string SrvUtil_Tool(std::string_view name) {
    return Path_AddName(Path_AddName(SrvEnv("KESTRIONDIR"), "bin"), name);
}

std::string SrvUtil_DbutilProgram(std::string_view name) {
    return Path_AddName(Path_AddName(Path_AddName(prod_GetHome(), "bin"), "dbutil"), name);
}

std::string SrvUtil_CommandText(const std::vector<std::string>& argv) {
    return plat_join_command(argv);
}

namespace {

ToolRun finish(std::optional<int> status) {
    ToolRun r;
    r.started = status.has_value();
    if (status) r.code = plat_status_signaled(*status) ? -1 : plat_status_code(*status);
    return r;
}

}  // namespace

ToolRun SrvUtil_Run(const std::vector<std::string>& argv, const char* input_file) {
    int in = -1;
    if (input_file) in = ::open(input_file, O_RDONLY | O_CLOEXEC);
    int status = 0;
    std::optional<std::string> out;
    if (in >= 0) {
        // The captured run with the answers as standard input.
        Fd guard(in);
        int tmp = plat_temp_file();
        if (tmp < 0) return {};
        Fd out_fd(tmp);
        auto st = plat_run(argv, ChildIo{in, tmp, tmp});
        ToolRun r = finish(st);
        ::lseek(tmp, 0, SEEK_SET);
        r.output = fs_read_all(tmp).value_or("");
        return r;
    }
    out = plat_run_capture(argv, &status);
    ToolRun r = finish(out ? std::optional<int>(status) : std::nullopt);
    r.output = out.value_or("");
    return r;
}

std::optional<std::string> SrvUtil_RunStep(const std::vector<std::string>& argv,
                                           bool print_output) {
    std::string cmd = SrvUtil_CommandText(argv);
    ToolRun r = SrvUtil_Run(argv);
    if (!r.started) {
        message_print(MSG_ERROR, "Failed to run command \"%s\"\n", cmd.c_str());
        return std::nullopt;
    }
    if (print_output)
        message_print(MSG_DEBUG, "%s return ==> %d\n%s", cmd.c_str(), r.code, r.output.c_str());
    else
        message_print(MSG_DEBUG, "%s return ==> %d\n", cmd.c_str(), r.code);
    if (r.code != 0) {
        message_print(MSG_ERROR, "Failed to execute \"%s\"\n%s", cmd.c_str(), r.output.c_str());
        return std::nullopt;
    }
    return r.output;
}

ToolRun SrvUtil_RunAttached(const std::vector<std::string>& argv) {
    std::cout.flush();
    std::fflush(nullptr);
    return finish(plat_run(argv));
}

AnswerFile::AnswerFile(std::string_view text) {
    auto dir = fs_temp_dir();
    std::string tmpl = dir.value_or(".") + "/ARXXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return;
    bool ok = fs_write_all(fd, text);
    ::close(fd);
    if (ok)
        path_ = tmpl;
    else
        ::unlink(tmpl.c_str());
}

AnswerFile::~AnswerFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

bool SrvUtil_WaitFor(double seconds, const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}
