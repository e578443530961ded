// The dump text form: what the writer puts out for each field form, and
// that the reader gives back every value and refuses damaged streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "kivdb/tools/dump_stream.h"
#include "kivdb/tools/load_stream.h"
#include "testkit.h"

namespace {

// Tests the line-based dump format from both ends, writer and reader. Both work on a descriptor
// set once and shared by all their calls, so the fixture points them at a file in a temporary
// directory and sets them back to standard output and input. Writer tests compare the exact text,
// and the round trip feeds that text back through the reader calls in the order in which it was
// written. Damaged text must end the program, so those cases run in a child process.
std::string slurp(const std::string& path) {
    return testkit::read_file(path);
}

class StreamTest : public ::testing::Test {
protected:
    testkit::TempDir dir;
    std::string file = dir.path() + "/dump";

    // Runs the writer calls into the file and returns what it holds.
    template <class F>
    std::string write(F body) {
        // The writer is flushed while the file is still its output; switching back or closing
        // first could lose buffered text or send it elsewhere.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dbu_dump_set_output(fd);
        body();
        dbu_dump_flush();
        dbu_dump_set_output(1);
        ::close(fd);
        return slurp(file);
    }
    // Points the reader at a text.
    void input(const std::string& text) {
        // Uses the same file as write, so a dump must already have been copied to a string when it
        // is fed back in.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
        fd_ = ::open(file.c_str(), O_RDONLY);
        dbu_load_set_input(fd_);
    }
    // The reader state outlives the test object, so it must not keep a descriptor that is closed
    // here.
    void TearDown() override {
        if (fd_ >= 0) ::close(fd_);
        dbu_load_set_input(0);
    }
    // Stays -1 in tests that only write, and then there is nothing to close.
    int fd_ = -1;
};

TEST_F(StreamTest, FieldFormsAsWritten) {
    // A payload line holds at most 80 characters, so 81 is the first length that needs a second
    // line.
    std::string text80(80, 'a'), text81(81, 'a');
    EXPECT_EQ(write([] {
                  dbu_dump_int(42);
                  dbu_dump_int(std::nullopt);
                  dbu_dump_float(std::nullopt);
                  dbu_dump_string(std::nullopt);
                  dbu_dump_text(std::nullopt);
                  dbu_dump_binary(std::nullopt);
                  // An empty binary value without data is written like a null, as bn; an empty
                  // text below keeps a form of its own, tx0.
                  dbu_dump_binary(std::string_view());
              }),
              "i:42\nin\nfn\nsn\ntn\nbn\nbn\n");
    EXPECT_EQ(write([&] { dbu_dump_text(text80); }), "tx80\n" + text80 + "\nte\n");
    EXPECT_EQ(write([&] { dbu_dump_text(text81); }), "tx81\n" + text80 + "\n" + "a" + "\nte\n");
    EXPECT_EQ(write([] { dbu_dump_text(""); }), "tx0\n\nte\n");
    // The line end is written as a backslash and a star, and the backslash is doubled. The length
    // counts the 4 characters of the value, not the 6 written.
    EXPECT_EQ(write([] { dbu_dump_text(std::string_view("a\n\\b", 4)); }), "tx4\na\\*\\\\b\nte\n");
    // Each half byte becomes a letter counted from A: 3 gives D and 12 gives M. The length 1
    // counts bytes, not letters.
    EXPECT_EQ(write([] { dbu_dump_binary("\x3c"); }), "bi1\nDM\nbe\n");
    // The number in the closing line is the count of records written since the table line.
    EXPECT_EQ(write([] {
                  dbu_dump_table("relate");
                  dbu_dump_rs();
                  dbu_dump_re();
                  dbu_dump_tblend("relate");
              }),
              "table relate\nrs\nre\ntblend relate (1)\n");
}

TEST_F(StreamTest, StringLineEndsAreDroppedWithAWarning) {
    testkit::CaptureFd err(2);
    EXPECT_EQ(write([] { dbu_dump_string("one\ntwo"); }), "s:onetwo\n");
    std::string err_text = err.finish();
    EXPECT_NE(err_text.find("new value onetwo"), std::string::npos) << err_text;
}

TEST_F(StreamTest, EveryValueComesBack) {
    std::string all;
    // Covers each byte value, so line ends, backslashes and zero bytes all have to survive.
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    std::string long_text = all + all + all;  // several payload lines
    std::string dump = write([&] {
        dbu_dump_version("1.0");
        dbu_dump_table("attrib");
        dbu_dump_rs();
        dbu_dump_int(-7);
        dbu_dump_float(0.1);
        dbu_dump_text(long_text);
        dbu_dump_binary(all);
        dbu_dump_int(std::nullopt);
        dbu_dump_re();
        dbu_dump_tblend("attrib");
        dbu_dump_section_start("serials");
        dbu_dump_string_field("attrib 12");
        dbu_dump_section_end();
    });
    // Carriage returns before line ends read the same.
    std::string crlf;
    for (char c : dump) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    for (const std::string& text : {dump, crlf}) {
        input(text);
        EXPECT_EQ(dbu_load_version().value_or("?"), "1.0");
        // The stream has no platform line; the call must leave the table line unread for the next
        // one.
        EXPECT_FALSE(dbu_load_platform());
        EXPECT_EQ(dbu_load_next_table().value_or("?"), "attrib");
        ASSERT_TRUE(dbu_load_rs());
        EXPECT_EQ(dbu_load_int(), -7);
        // Exact equality holds only if the writer puts out enough digits to rebuild the same
        // double.
        EXPECT_EQ(dbu_load_float(), 0.1);
        EXPECT_EQ(dbu_load_text(), long_text);
        EXPECT_EQ(dbu_load_binary(), all);
        EXPECT_EQ(dbu_load_int(), std::nullopt);
        dbu_load_re();
        // At the end of the table this returns false and leaves the closing line for
        // dbu_load_tblend, which checks the count.
        EXPECT_FALSE(dbu_load_rs());
        dbu_load_tblend("attrib");
        dbu_load_section_start("serials");
        EXPECT_EQ(dbu_load_string_or_end().value_or("?"), "attrib 12");
        EXPECT_EQ(dbu_load_string_or_end(), std::nullopt);
        EXPECT_TRUE(dbu_load_at_end());
    }
}

TEST_F(StreamTest, LongStringIsCutOnlyWhenTheCallerAsks) {
    input("s:abcdefghijkl\n");
    std::string v;
    // The limit of 9 keeps the first nine of the twelve characters, and -1 reports the cut.
    // Without such a limit an overlong string ends the program, as the death test shows.
    EXPECT_EQ(dbu_load_field('s', v, 9), -1);
    EXPECT_EQ(v, "abcdefghi");
}

using StreamDeathTest = StreamTest;

TEST_F(StreamDeathTest, DamagedStreamsEndTheProgram) {
    const std::string bad[] = {
        "tx5\nabc",                            // cut inside a payload
        "tx5\nabcdefg\nte\n",                  // payload longer than its length
        "bi1\nZZ\nbe\n",                       // not a letter pair
        "rs\ni:1\nre\ntblend t (2)\n",         // record count differs
        "tx99999999999999\n",                  // length beyond any limit
        "s:" + std::string(5000, 'x') + "\n",  // string beyond the bound
    };
    for (const std::string& text : bad) {
        // The child must leave with code 1 and the message. If the reader accepts the text, the
        // child reaches exit code 0 instead and the case fails.
        EXPECT_EXIT(
            {
                input(text);
                if (text[0] == 'b') dbu_load_binary();
                if (text[0] == 't') dbu_load_text();
                if (text[0] == 's') dbu_load_string();
                if (text[0] == 'r') {
                    // Reads the single record first, so that the reader has counted 1 when it
                    // meets the 2 in the closing line.
                    while (dbu_load_rs()) {
                        dbu_load_int();
                        dbu_load_re();
                    }
                    dbu_load_tblend("t");
                }
                std::exit(0);
            },
            ::testing::ExitedWithCode(1), "Illegal data in input stream")
            << text.substr(0, 40);
    }
}

}  // namespace
