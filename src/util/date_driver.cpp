// The date parser's test driver: parses texts given on the command line or
// in a file and prints what they mean, and checks round trips of the
// calendar text over a range of times.
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/date.h"
#include "util/date_trace.h"

namespace {

constexpr const char* kNoInteractive = "No interactive test support in this build";

// The standard calendar text of t, newline included.
std::string calendar_text(int64_t t) {
    const std::time_t value = static_cast<std::time_t>(t);
    char buffer[64];
    return ctime_r(&value, buffer) != nullptr ? buffer : "";
}

// The calendar text of the parsed value, or the error text for errno.
std::string describe(std::string_view text, bool newline) {
    const int32_t t = dtp_parse(text);
    if (t != -1 || errno == 0) return calendar_text(t);
    const char* error = errno == EINVAL   ? "*** input error"
                        : errno == ERANGE ? "*** date out of range"
                                          : "*** unknown error";
    return std::string(error) + (newline ? "\n" : "");
}

void toggle_tracing() {
    dtp_tracing() = !dtp_tracing();
}

// Each line is parsed and printed; "q..." ends, "#..." is a comment and
// "debug" toggles tracing.
std::string run_file(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return "Cannot open file";
    char* line = nullptr;
    std::size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, file)) >= 0) {
        std::string text(line, static_cast<std::size_t>(length));
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.starts_with('q')) break;
        if (text.starts_with('#')) continue;
        if (text == "debug") {
            toggle_tracing();
            continue;
        }
        std::printf("%31s:\t%s", text.c_str(), describe(text, true).c_str());
    }
    std::free(line);
    std::fclose(file);
    std::fflush(stdout);
    return "";
}

std::optional<int64_t> to_number(const std::string& word) {
    int64_t value = 0;
    const char* end = word.data() + word.size();
    const auto [stop, error] = std::from_chars(word.data(), end, value);
    if (error != std::errc{} || stop != end) return std::nullopt;
    return value;
}

bool usage(std::span<const std::string> args) {
    std::printf("Usage: %s [-l start end incr]|[file]\n", args.empty() ? "" : args[0].c_str());
    std::fflush(stdout);
    return false;
}

}  // namespace

bool dtp_looptest(std::span<const std::string> args) {
    if (args.size() != 5) return usage(args);
    const auto start = to_number(args[2]);
    const auto end = to_number(args[3]);
    const auto increment = to_number(args[4]);
    // An increment of 0 would never end.
    if (!start || !end || !increment || *increment == 0) return usage(args);
    const int64_t step = *increment < 0 ? -*increment : *increment;
    for (int64_t t = *start; t < *end && t >= 0 && t <= INT32_MAX; t += step) {
        const std::string text = calendar_text(t);
        if (*increment < 0) std::printf("%.8lx  %s", static_cast<long>(t), text.c_str());
        const int32_t parsed = dtp_parse(text);
        if (parsed != t) {
            std::printf("Time conversion failed, %ld != %ld != %s", static_cast<long>(t),
                        static_cast<long>(parsed), text.c_str());
            std::fflush(stdout);
            return false;
        }
    }
    std::fflush(stdout);
    return true;
}

std::string dtp_test(std::span<const std::string> args) {
    if (std::getenv("KIV_DTP_DEBUG") != nullptr) dtp_tracing() = true;
    // Leading "-d" words toggle tracing for the rest of the process; the
    // words after them are handled as usual.
    std::vector<std::string> words(args.begin(), args.end());
    bool toggled = false;
    while (words.size() > 1 && words[1] == "-d") {
        toggle_tracing();
        words.erase(words.begin() + 1);
        toggled = true;
    }
    if (words.size() <= 1) return toggled ? "" : kNoInteractive;

    const std::string& command = words[1];
    if (command == "-l") return dtp_looptest(words) ? "Passed looptest" : "Failed looptest";
    if (command == "-t") return describe(words.size() > 2 ? words[2] : "", false);
    if (command == "-") return kNoInteractive;
    return run_file(command);
}
