// Taqen file I/O through the C-call bridge: checked stream handles, whole
// files, logs, console input from a pipe and the byte utilities.
#include "tqc/bindings/fileio.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "bind_call.h"
#include "emi/emi.h"
#include "platform/process.h"
#include "testkit.h"
#include "tqc/bindings/bindings.h"
#include "tqc/bindings/proc.h"
#include "tqc/exec/ccall.h"
#include "tqc/value/bnry.h"

namespace {

using namespace bindtest;

class FileioTest : public ::testing::Test {
protected:
    void SetUp() override {
        emi_clear(0);
        mtx = mtx_open(__FILE__, __LINE__);
    }
    void TearDown() override { mtx_close(mtx); }
    std::string file(const char* name, std::string_view bytes) {
        std::string p = dir.sub(name);
        EXPECT_EQ(call("tqcio:Tqcio_write_file_bin", {S(p), B(bnry_create(mtx, bytes))}).i(), 1);
        return p;
    }
    testkit::TempDir dir;
    MTXID mtx = MTXID_BAD;
};

TEST_F(FileioTest, StreamsReadAndWriteAndStaleHandlesAreRefused) {
    std::string p = dir.sub("f");
    int h = call("tqcio:Tqcio_fopen", {S(p), S("w+")}).i();
    ASSERT_GT(h, TQCIO_STDERR);
    EXPECT_EQ(call("tqcio:Tqcio_fputs", {I(h), S("ab\ncd")}).i(), 1);
    std::string nul("x\0y", 3);
    EXPECT_EQ(call("tqcio:Tqcio_fwrite_bin", {I(h), B(bnry_create(mtx, nul))}).i(), 1);
    EXPECT_EQ(call("tqcio:Tqcio_flush", {I(h)}).i(), 0);
    int r = call("tqcio:Tqcio_fopen", {S(p), S("r")}).i();
    EXPECT_EQ(call("tqcio:Tqcio_fgets", {I(r)}).text(), "ab\n");
    for (int n : {0, -5}) EXPECT_EQ(call("tqcio:Tqcio_fread", {I(r), I(n)}).text(), "") << n;
    EXPECT_EQ(call("tqcio:Tqcio_fread", {I(r), I(4)}).text(), "cdx");  // ends at the NUL
    EXPECT_EQ(call("tqcio:Tqcio_fread_bin", {I(r), I(10)}).text(), "y");
    EXPECT_EQ(call("tqcio:Tqcio_fclose", {I(r)}).i(), 0);
    EXPECT_EQ(call("tqcio:Tqcio_fclose", {I(h)}).i(), 0);
    EXPECT_EQ(call("tqcio:Tqcio_fopen", {S(dir.sub("missing")), S("r")}).i(), 0);

    for (int bad : {r, 0, 4711, -1}) {
        emi_clear(0);
        EXPECT_FALSE(call("tqcio:Tqcio_fread", {I(bad), I(1)}).ok) << bad;
        EXPECT_EQ(emi_top(0), MSG_CCALL_BADARG);
    }
    EXPECT_EQ(call("tqcio:Tqcio_stdout", {}).i(), TQCIO_STDOUT);
}

TEST_F(FileioTest, WholeFilesAndAFailedCloseIsAFailedWrite) {
    std::string p = dir.sub("t");
    EXPECT_EQ(call("tqcio:Tqcio_write_file", {S(p), S("one\ntwo\n")}).i(), 1);
    EXPECT_EQ(call("tqcio:Tqcio_read_file", {S(p)}).text(), "one\ntwo\n");
    EXPECT_EQ(call("tqcio:Tqcio_set_NTFS_modtime", {S(p), I(0), I(1000000)}).i(), 1);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000);
    EXPECT_EQ(st.st_atime, 1000000);
    EXPECT_EQ(call("tqcio:Tqcio_set_NTFS_modtime", {S(dir.sub("missing")), I(0), I(1)}).i(), 0);
    std::string bin = file("b", std::string("\x01\0\x02", 3));
    EXPECT_EQ(call("tqcio:Tqcio_read_file_bin", {S(bin)}).text(), std::string("\x01\0\x02", 3));
    EXPECT_EQ(call("tqcio:Tqcio_read_file", {S(file("e", ""))}).text(), "");
    EXPECT_EQ(call("tqcio:Tqcio_read_file", {S(dir.sub("missing"))}).text(), "");
    // /dev/full takes the buffered bytes and refuses them at the close.
    EXPECT_EQ(call("tqcio:Tqcio_write_file", {S("/dev/full"), S("x")}).i(), 0);
    EXPECT_EQ(call("tqcio:Tqcio_write_file", {S(dir.path()), S("x")}).i(), 0);

    std::string big = dir.sub("big");
    int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(ftruncate(fd, TQCIO_MAX_FILE), 0);
    close(fd);
    testkit::CaptureFd err(2);
    EXPECT_EQ(call("tqcio:Tqcio_read_file", {S(big)}).text(), "");
    EXPECT_EQ(call("tqcio:Tqcio_read_file_bin", {S(big)}).text(), "");
    EXPECT_NE(
        err.finish().find("File '" + big + "' is too big (999999999) to be read into memory\n"),
        std::string::npos);
}

TEST_F(FileioTest, LogMessagesStampEveryLine) {
    std::string p = dir.sub("log");
    int h = call("tqcio:Tqcio_fopen", {S(p), S("w")}).i();
    call("tqcio:Tqcio_log_message", {I(h), S("")});
    call("tqcio:Tqcio_log_message", {I(h), S("first\nsecond\n")});
    call("tqcio:Tqcio_fclose", {I(h)});
    const std::regex stamped(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d \(\d+\) first\n)"
                             R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d \(\d+\) second\n)");
    EXPECT_TRUE(std::regex_match(testkit::read_file(p), stamped)) << testkit::read_file(p);
}

TEST_F(FileioTest, PersonalLogTakesStandardOutputOnly) {
    std::string log = dir.sub("personal"), other = dir.sub("other");
    call("tqcio:Tqcio_set_personal_logfile", {S(log)});
    call("tqcio:Tqcio_print", {S("to the log\n")});
    int h = call("tqcio:Tqcio_fopen", {S(other), S("w")}).i();
    call("tqcio:Tqcio_fputs", {I(h), S("own")});
    call("tqcio:Tqcio_fclose", {I(h)});
    call("tqcio:Tqcio_set_personal_logfile", {S("")});
    EXPECT_EQ(testkit::read_file(log), "to the log\n");
    EXPECT_EQ(testkit::read_file(other), "own");
}

TEST(FileioBytes, ChecksumHashAndScan) {
    testkit::TempDir dir;
    std::string p = dir.sub("c");
    std::FILE* fp = std::fopen(p.c_str(), "wb");
    std::fwrite("\x01\xff\x02", 1, 3, fp);
    std::fclose(fp);
    EXPECT_EQ(Tqcio_checksum(p.c_str()), 2);
    EXPECT_EQ(Tqcio_checksum(dir.sub("missing").c_str()), 0);

    EXPECT_EQ(Tqcio_fileName_hash("abc"), 26499);
    EXPECT_EQ(Tqcio_fileName_hash(""), 0);
    EXPECT_EQ(Tqcio_fileName_hash("\xe9"), 0x0FFFFF19);  // the byte counts as -23

    const struct {
        const char *a, *b;
        bool count;
        int want;
    } scans[] = {
        {"\1\1\2", "\1\3", true, 2}, {"\1\1\2", "\1\3", false, 1}, {"\1\1\2", "\4\5", true, 0}};
    for (const auto& s : scans) EXPECT_EQ(Tqcio_scan_bnry(s.a, s.b, s.count), s.want) << s.count;
}

// Standard input replaced by a pipe for the length of a test.
class StdinPipe {
public:
    StdinPipe() {
        saved_ = dup(0);
        plat_pipe(read_, write_);
        dup2(read_.get(), 0);
    }
    ~StdinPipe() {
        dup2(saved_, 0);
        close(saved_);
        clearerr(stdin);
    }
    void put(std::string_view s) {
        EXPECT_EQ(write(write_.get(), s.data(), s.size()), (ssize_t)s.size());
    }
    void close_input() { write_.reset(); }

private:
    int saved_;
    Fd read_, write_;
};

int serve_calls = 0;
void interrupt_on_third_pass() {
    if (++serve_calls == 3) call("tqcio:Tqcio_interrupt_fgetsnb", {});
}

TEST(FileioConsole, LinesFromAPipeWhileRemoteCallsAreServed) {
    StdinPipe in;
    proc_set_serve_hook(interrupt_on_third_pass);
    // Nothing arrives: the wait serves calls until one interrupts it.
    EXPECT_EQ(call("tqcio:Tqcio_fgetsnb", {I(TQCIO_STDIN)}).text(), "");
    EXPECT_GE(serve_calls, 3);
    // The reader of the interrupted wait serves the next one.
    in.put("first\nsecond\n");
    in.close_input();
    EXPECT_EQ(call("tqcio:Tqcio_fgetsnb", {I(TQCIO_STDIN)}).text(), "first\n");
    EXPECT_EQ(call("tqcio:Tqcio_fgetpassword", {I(TQCIO_STDIN)}).text(), "second\n");
    EXPECT_EQ(call("tqcio:Tqcio_fgetsnb", {I(TQCIO_STDIN)}).text(), "");
    proc_set_serve_hook(nullptr);

    emi_clear(0);
    EXPECT_FALSE(call("tqcio:Tqcio_fgetsnb", {I(TQCIO_STDOUT)}).ok);
    EXPECT_EQ(emi_top(0), MSG_CCALL_BADARG);
}

// Standard input replaced by a terminal whose keys the test types.
class StdinTerminal {
public:
    StdinTerminal() {
        saved_ = dup(0);
        EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        // Keys are typed before the reader switches the terminal to single
        // keys; in line mode the terminal would already have eaten Control-D.
        termios raw;
        tcgetattr(slave_, &raw);
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        tcsetattr(slave_, TCSANOW, &raw);
        dup2(slave_, 0);
    }
    ~StdinTerminal() {
        dup2(saved_, 0);
        close(saved_);
        close(slave_);
        close(master_);
    }
    void type(std::string_view keys) {
        EXPECT_EQ(write(master_, keys.data(), keys.size()), (ssize_t)keys.size());
    }

private:
    int saved_ = -1, master_ = -1, slave_ = -1;
};

TEST(FileioConsole, KeysFromATerminal) {
    StdinTerminal tty;
    call("tqcio:Tqcio_echo_off", {I(1)});
    const std::pair<std::string, std::string> cases[] = {
        {"ab\bc\r", "ac\n"},                                      // backspace drops a key
        {"\b\bxy\r", "xy\n"},                                     // nothing to drop
        {"q\x04", ""},                                            // Control-D: no line
        {std::string(1030, 'k'), std::string(1022, 'k') + "\n"},  // full without return
    };
    for (const auto& [keys, want] : cases) {
        tty.type(keys);
        EXPECT_EQ(call("tqcio:Tqcio_fgetpassword", {I(TQCIO_STDIN)}).text(), want) << keys.size();
    }
    call("tqcio:Tqcio_echo_off", {I(0)});
}

}  // namespace
