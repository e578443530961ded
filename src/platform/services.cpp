#include "platform/services.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/fs.h"
#include "platform/process.h"

namespace {

std::string services_dir(std::string_view state_dir) {
    return std::string(state_dir) + "/services";
}

std::string record_file(std::string_view state_dir, std::string_view name) {
    return services_dir(state_dir) + "/" + std::string(name);
}

bool plain(std::string_view text) {
    return text.find_first_of("\n\r") == std::string_view::npos;
}

struct StateWord {
    SvcState state;
    const char* word;
};
constexpr StateWord kStateWords[] = {{SvcState::Stopped, "stopped"},
                                     {SvcState::StartPending, "starting"},
                                     {SvcState::StopPending, "stopping"},
                                     {SvcState::Running, "running"}};

const char* word_of(SvcState s) {
    for (const auto& w : kStateWords)
        if (w.state == s) return w.word;
    return "stopped";
}

std::string command_text(const std::vector<std::string>& argv) {
    return argv.empty() ? "" : plat_join_command(argv);
}

bool write_record(std::string_view state_dir, const SvcRecord& r) {
    std::string dir = services_dir(state_dir);
    if (!fs_stat(dir.c_str()) && !fs_mkdir(dir.c_str(), 0755) && errno != EEXIST) return false;
    std::string state = word_of(r.state);
    if (r.pending_pid > 0) state += " " + std::to_string(r.pending_pid);
    std::string text = "name\t" + r.name + "\ndisplay\t" + r.display + "\nstart\t" +
                       command_text(r.start) + "\nstop\t" + command_text(r.stop) + "\nquery\t" +
                       command_text(r.query) + "\naccount\t" + r.account + "\nstate\t" + state +
                       "\n";
    return fs_replace_file(record_file(state_dir, r.name), text, 0644);
}

bool alive(pid_t pid) {
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// Runs one of the service's commands, the record marked pending meanwhile.
std::optional<SvcRun> run_marked(std::string_view state_dir, SvcRecord r,
                                 const std::vector<std::string>& argv, SvcState pending) {
    SvcState before = r.state == SvcState::Running ? SvcState::Running : SvcState::Stopped;
    r.state = pending;
    r.pending_pid = ::getpid();
    if (!write_record(state_dir, r)) return std::nullopt;
    SvcRun run;
    auto out = plat_run_capture(argv, &run.status);
    int saved = errno;
    r.pending_pid = 0;
    bool ok = out && !plat_status_signaled(run.status) && plat_status_code(run.status) == 0;
    if (pending == SvcState::StartPending)
        r.state = ok ? SvcState::Running : SvcState::Stopped;
    else
        r.state = ok ? SvcState::Stopped : before;
    write_record(state_dir, r);
    if (!out) {
        errno = saved;
        return std::nullopt;
    }
    run.output = std::move(*out);
    return run;
}

}  // namespace

bool services_valid_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f || ch == '/' || ch == '\\') return false;
    }
    return true;
}

std::optional<SvcRecord> services_read(std::string_view state_dir, std::string_view name) {
    if (!services_valid_name(name)) {
        errno = EINVAL;
        return std::nullopt;
    }
    Fd fd(::open(record_file(state_dir, name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return std::nullopt;
    auto text = fs_read_all(fd.get());
    if (!text) return std::nullopt;
    SvcRecord r;
    std::size_t at = 0;
    while (at < text->size()) {
        std::size_t end = text->find('\n', at);
        if (end == std::string::npos) end = text->size();
        std::string line = text->substr(at, end - at);
        at = end + 1;
        std::size_t tab = line.find('\t');
        std::string key = line.substr(0, tab),
                    value = tab == std::string::npos ? "" : line.substr(tab + 1);
        auto command = [&] {
            return value.empty() ? std::vector<std::string>{} : plat_split_command(value);
        };
        if (key == "name")
            r.name = value;
        else if (key == "display")
            r.display = value;
        else if (key == "start")
            r.start = command();
        else if (key == "stop")
            r.stop = command();
        else if (key == "query")
            r.query = command();
        else if (key == "account")
            r.account = value;
        else if (key == "state") {
            std::string word = value.substr(0, value.find(' '));
            for (const auto& w : kStateWords)
                if (word == w.word) r.state = w.state;
            if (value.size() > word.size())
                r.pending_pid = static_cast<pid_t>(std::atol(value.c_str() + word.size() + 1));
        }
    }
    if (r.start.empty() || r.name != name) {
        errno = EIO;
        return std::nullopt;
    }
    return r;
}

bool services_create(std::string_view state_dir, const SvcRecord& record) {
    if (!services_valid_name(record.name) || record.start.empty() || record.start[0].empty() ||
        !plain(record.display) || !plain(record.account)) {
        errno = EINVAL;
        return false;
    }
    if (fs_lstat(record_file(state_dir, record.name).c_str())) {
        errno = EEXIST;
        return false;
    }
    SvcRecord r = record;
    r.state = SvcState::Stopped;
    r.pending_pid = 0;
    return write_record(state_dir, r);
}

bool services_delete(std::string_view state_dir, std::string_view name) {
    if (!services_valid_name(name)) {
        errno = EINVAL;
        return false;
    }
    return fs_unlink(record_file(state_dir, name).c_str());
}

bool services_set_account(std::string_view state_dir, std::string_view name,
                          std::string_view account) {
    if (!plain(account)) {
        errno = EINVAL;
        return false;
    }
    auto r = services_read(state_dir, name);
    if (!r) return false;
    r->account = account;
    return write_record(state_dir, *r);
}

std::optional<SvcState> services_query(std::string_view state_dir, std::string_view name) {
    auto r = services_read(state_dir, name);
    if (!r) return std::nullopt;
    bool pending = r->state == SvcState::StartPending || r->state == SvcState::StopPending;
    if (pending && alive(r->pending_pid)) return r->state;
    if (!r->query.empty()) {
        int status = 0;
        auto out = plat_run_capture(r->query, &status);
        if (!out) return std::nullopt;
        bool running = !plat_status_signaled(status) && plat_status_code(status) == 0;
        return running ? SvcState::Running : SvcState::Stopped;
    }
    // A command whose process died settled nothing: the state before it.
    if (r->state == SvcState::StartPending) return SvcState::Stopped;
    if (r->state == SvcState::StopPending) return SvcState::Running;
    return r->state;
}

std::optional<SvcRun> services_start(std::string_view state_dir, std::string_view name,
                                     const std::vector<std::string>& args) {
    auto r = services_read(state_dir, name);
    if (!r) return std::nullopt;
    std::vector<std::string> argv = r->start;
    argv.insert(argv.end(), args.begin(), args.end());
    return run_marked(state_dir, *r, argv, SvcState::StartPending);
}

std::optional<SvcRun> services_stop(std::string_view state_dir, std::string_view name) {
    auto r = services_read(state_dir, name);
    if (!r) return std::nullopt;
    if (r->stop.empty()) {
        r->state = SvcState::Stopped;
        r->pending_pid = 0;
        if (!write_record(state_dir, *r)) return std::nullopt;
        return SvcRun{};
    }
    return run_marked(state_dir, *r, r->stop, SvcState::StopPending);
}
