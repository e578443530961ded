#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "emi/console.h"
#include "testkit.h"

namespace {

using Chunk = std::pair<std::string, int>;
std::vector<Chunk> g_chunks;

void record(const char* text, int type) {
    g_chunks.emplace_back(text, type);
}

// Sends console output to the recorder for the scope.
class Recorded : public testing::Test {
  protected:
    void SetUp() override {
        g_chunks.clear();
        old_ = message_set_output(record);
    }
    void TearDown() override { message_set_output(old_); }
    message_output_fn old_ = nullptr;
};

struct Streams {
    std::string out, err;
};

template <class Fn>
Streams capture(Fn fn) {
    testkit::CaptureFd out(1);
    testkit::CaptureFd err(2);
    fn();
    return {out.finish(), err.finish()};
}

TEST(ConsoleDefault, StreamAndPrefixByType) {
    struct Case {
        int type;
        Streams expected;
    } cases[] = {
        {MSG_DEBUG, {"", ""}},  // the test process runs without KIV_DEBUG
        {MSG_OUT, {"t", ""}},
        {MSG_WARNING, {"", "WARNING:  t"}},
        {MSG_ERROR, {"", "ERROR:  t"}},
        {MSG_FATAL, {"", "FATAL ERROR:  t"}},
        {MSG_PLAIN, {"", "t"}},
        {MSG_WIDE + MSG_DEBUG, {"", ""}},
        {MSG_WIDE + MSG_OUT, {"t", ""}},
        {MSG_WIDE + MSG_WARNING, {"", "WARNING:  t"}},
        {MSG_WIDE + MSG_ERROR, {"", "ERROR:  t"}},
        {MSG_WIDE + MSG_FATAL, {"", "FATAL ERROR:  t"}},
        {MSG_WIDE + MSG_PLAIN, {"", "t"}},
        {12, {"", "Unknown message type = 12.\nt"}},
        {-1, {"", "Unknown message type = -1.\nt"}},
    };
    for (const Case& c : cases) {
        Streams got = capture([&] { message_default_output("t", c.type); });
        EXPECT_EQ(got.out, c.expected.out) << c.type;
        EXPECT_EQ(got.err, c.expected.err) << c.type;
    }
}

TEST(ConsoleDefault, PercentIsNotInterpretedAgain) {
    Streams got = capture([] {
        message_print(MSG_OUT, "%s", "100% %d %s");
        message_print_w(MSG_WIDE + MSG_OUT, L"%ls", L"50% %s");
    });
    EXPECT_EQ(got.out, "100% %d %s50% %s");
}

TEST(ConsoleDefault, WideTextComesOutAsUtf8) {
    Streams got = capture([] {
        message_print_w(MSG_WIDE + MSG_ERROR, L"%ls %d \u20ac \U0001F600", L"caf\u00e9", 5);
    });
    EXPECT_EQ(got.err, "ERROR:  caf\xc3\xa9 5 \xe2\x82\xac \xf0\x9f\x98\x80");
}

// The debug switch is read once per process, so these run in a fresh one.
TEST(DebugSwitchDeath, ShownWhenSetBeforeFirstMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("KIV_DEBUG", "", 1);
            message_print(MSG_DEBUG, "debug %d|", 1);
            message_print_w(MSG_WIDE + MSG_DEBUG, L"wide|");
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^debug 1\\|wide\\|$");
}

TEST(DebugSwitchDeath, SettingLaterHasNoEffect) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            unsetenv("KIV_DEBUG");
            message_print(MSG_PLAIN, "first|");
            setenv("KIV_DEBUG", "1", 1);
            message_print(MSG_DEBUG, "hidden");
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^first\\|$");
}

TEST_F(Recorded, LongMessagesArePrintedWhole) {
    std::string narrow(5000, 'n');
    std::wstring wide(5000, L'w');
    message_print(MSG_WARNING, "%s!", narrow.c_str());
    message_print_w(MSG_WIDE + MSG_WARNING, L"%ls!", wide.c_str());
    ASSERT_EQ(g_chunks.size(), 2u);
    EXPECT_EQ(g_chunks[0], Chunk(narrow + "!", MSG_WARNING));
    EXPECT_EQ(g_chunks[1], Chunk(std::string(5000, 'w') + "!", MSG_WIDE + MSG_WARNING));
}

TEST_F(Recorded, BadWideConversionIsReported) {
    message_print_w(MSG_WIDE + MSG_OUT, L"%s", "\xff\xfe");
    ASSERT_FALSE(g_chunks.empty());
    EXPECT_EQ(g_chunks[0], Chunk("Error forming error message\n", MSG_ERROR));
    EXPECT_EQ(g_chunks.back().second, MSG_WIDE + MSG_OUT);
}

TEST_F(Recorded, SetOutputReturnsPreviousAndNullRestoresDefault) {
    EXPECT_EQ(message_set_output(nullptr), record);
    EXPECT_EQ(message_set_output(record), message_default_output);
}

// ---- copying files

class PrintFile : public Recorded {
  protected:
    std::string file(const std::string& text) {
        std::string path = dir_.sub("f.txt");
        testkit::write_file(path, text);
        return path;
    }
    testkit::TempDir dir_;
};

TEST_F(PrintFile, FullChunksCarryNoPrefix) {
    std::string text(2050, 'c');
    text[1024] = 'X';
    message_print_file(MSG_ERROR, file(text).c_str());
    std::vector<Chunk> expected = {
        {text.substr(0, 1025), MSG_PLAIN}, {text.substr(1025), MSG_PLAIN}, {"", MSG_ERROR}};
    EXPECT_EQ(g_chunks, expected);
}

TEST_F(PrintFile, ChunkTypesFollowCallersType) {
    std::string path = file(std::string(1030, 'c'));
    struct Case {
        int type, full;
    } cases[] = {
        {MSG_OUT, MSG_OUT}, {MSG_DEBUG, MSG_DEBUG}, {MSG_PLAIN, MSG_PLAIN}, {MSG_FATAL, MSG_PLAIN}};
    for (const Case& c : cases) {
        g_chunks.clear();
        message_print_file(c.type, path.c_str());
        std::vector<Chunk> expected = {{std::string(1025, 'c'), c.full}, {"ccccc", c.type}};
        EXPECT_EQ(g_chunks, expected) << c.type;
    }
}

TEST_F(PrintFile, BytesCopiedWholeAndLineEndsNormalised) {
    message_print_file(MSG_OUT, file("a\xff\r\nb\rc\r").c_str());
    EXPECT_EQ(g_chunks, (std::vector<Chunk>{{"a\xff\nb\rc\r", MSG_OUT}}));
}

TEST_F(PrintFile, UnopenableFileIsAnError) {
    std::string path = dir_.sub("missing");
    message_print_file(MSG_OUT, path.c_str());
    message_print_file_w(MSG_WIDE + MSG_OUT, path.c_str());
    Chunk expected("Could not open file " + path + "\n", MSG_ERROR);
    EXPECT_EQ(g_chunks, (std::vector<Chunk>{expected, expected}));
}

TEST_F(PrintFile, WideFileIsChunkedByCharacters) {
    std::string e_acute = "\xc3\xa9";
    std::string text;
    for (int i = 0; i < 1025; ++i) text += e_acute;
    std::string path = file(text + "x\xff" + "y");
    struct Case {
        int type, full;
    } cases[] = {{MSG_WIDE + MSG_OUT, MSG_WIDE + MSG_OUT},
                 {MSG_WIDE + MSG_DEBUG, MSG_WIDE + MSG_DEBUG},
                 {MSG_WIDE + MSG_WARNING, MSG_WIDE + MSG_PLAIN},
                 {MSG_WIDE + MSG_FATAL, MSG_WIDE + MSG_PLAIN},
                 {MSG_WIDE + MSG_PLAIN, MSG_PLAIN},
                 {MSG_OUT, MSG_PLAIN}};
    for (const Case& c : cases) {
        g_chunks.clear();
        message_print_file_w(c.type, path.c_str());
        // A malformed byte is one replacement character.
        std::vector<Chunk> expected = {{text, c.full}, {"x\xef\xbf\xbdy", c.type}};
        EXPECT_EQ(g_chunks, expected) << c.type;
    }
}

TEST(PrintFileDefault, DebugFileHiddenWithoutSwitch) {
    testkit::TempDir dir;
    std::string path = dir.sub("big.txt");
    testkit::write_file(path, std::string(3000, 'd'));
    Streams got = capture([&] {
        message_print_file(MSG_DEBUG, path.c_str());
        message_print_file_w(MSG_WIDE + MSG_DEBUG, path.c_str());
    });
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");
    got = capture([&] { message_print_file(MSG_WARNING, path.c_str()); });
    EXPECT_EQ(got.err, std::string(2050, 'd') + "WARNING:  " + std::string(950, 'd'));
}

// ---- system error texts

TEST_F(Recorded, WinerrPrintDescribesErrorNumbers) {
    EXPECT_EQ(winerr_Print("open", 2), 0);
    EXPECT_EQ(winerr_Print("call", 99999), 1);
    std::vector<Chunk> expected = {
        {"open: No such file or directory\n", MSG_DEBUG},
        {"call: An unknown error occured with error code: 99999\n", MSG_DEBUG}};
    EXPECT_EQ(g_chunks, expected);
}

}  // namespace
