/*
 * Exercises the message stack from push to print. A pushed message waits with its severity,
 * number, position and arguments until a flush or print hands its text, newest first, to the
 * current handler of its severity, or until a pop or clear drops it. A tag limits a call to the
 * messages above the point where it was made, while 0 means the whole stack. The message stack,
 * the handlers and the g_ variables are shared by the tests, so the fixtures empty the stack
 * before and after, and each hndl_push needs a matching hndl_pop.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emi/emi.h"
#include "testkit.h"

namespace {

// Message 4301 is "%1", so its text is exactly the argument.
constexpr int kEcho = 4301;

// Texts in the order the handler received them; the handler signature has no room for a
// destination, hence a global.
std::vector<std::string> g_printed;
// What record returns; -1 makes a print count as failed.
int g_result = 0;

int record(int, int, const char* text) {
    g_printed.emplace_back(text);
    return g_result;
}

// Routes every severity to the recorder and leaves an empty stack behind.
class Stack : public testing::Test {
  protected:
    void SetUp() override {
        emi_clear(0);
        g_printed.clear();
        // Needed because a test that simulates a failing handler leaves -1 here.
        g_result = 0;
        for (int sev = EMI_SEVFIRST; sev <= EMI_SEVLAST; ++sev) {
            hndl_push(sev, __FILE__, __LINE__, record, nullptr, nullptr);
        }
    }
    void TearDown() override {
        // One pop per severity undoes SetUp, so a test that pushes a further handler has to pop it
        // itself.
        for (int sev = EMI_SEVFIRST; sev <= EMI_SEVLAST; ++sev) hndl_pop(sev);
        emi_clear(0);
    }
    static void echo(const char* text, int sev = 2) { EMI_PUSH(sev, kEcho, text); }
    using Lines = std::vector<std::string>;
};

// Emptiness is an answer, not an error: 0 stands for no message number, and nothing reaches a
// handler.
TEST_F(Stack, EmptyStackAnswers) {
    EXPECT_EQ(emi_topsev(0), EMI_SEVNONE);
    EXPECT_EQ(emi_top(0), 0);
    EXPECT_TRUE(emi_empty(0));
    EXPECT_EQ(emi_pop(0), 0);
    EXPECT_EQ(emi_print_top(0), 0);
    EXPECT_EQ(emi_flush(0), 0);
    EXPECT_EQ(emi_gettop(0), "");
    EXPECT_TRUE(g_printed.empty());
}

TEST_F(Stack, PushKeepsFieldsAndCopiesArguments) {
    std::string arg = "first";
    EMI_PUSH(3, kEcho, arg);
    // The text is formatted only when asked for, so the entry must hold its own copy of the
    // argument.
    arg = "changed";
    EXPECT_EQ(emi_top(0), kEcho);
    EXPECT_EQ(emi_topsev(0), 3);
    EXPECT_FALSE(emi_empty(0));
    EXPECT_EQ(emi_gettop(0), "first");
    EXPECT_EQ(emi_pop(0), kEcho);
    EXPECT_TRUE(emi_empty(0));
    EXPECT_TRUE(g_printed.empty());
}

TEST_F(Stack, TagMadeOnEmptyStackSeesEveryMessage) {
    EmiTag tag;
    // There is no entry to record yet, but the tag still needs a number other than 0, which would
    // mean no tag.
    ASSERT_NE(tag.tag(), 0);
    EXPECT_TRUE(emi_empty(tag));
    echo("a");
    echo("b");
    EXPECT_FALSE(emi_empty(tag));
    EXPECT_EQ(emi_flush(tag), 0);
    EXPECT_EQ(g_printed, (Lines{"b", "a"}));
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(Stack, TagHidesOlderMessages) {
    echo("old", 1);
    EmiTag tag;
    EXPECT_TRUE(emi_empty(tag));
    EXPECT_EQ(emi_top(tag), 0);
    EXPECT_EQ(emi_topsev(tag), EMI_SEVNONE);
    // The older message is out of reach: the pop answers 0 and leaves it in place.
    EXPECT_EQ(emi_pop(tag), 0);
    echo("new1");
    echo("new2");
    EXPECT_EQ(emi_topsev(tag), 2);
    EXPECT_EQ(emi_clear(tag), 0);
    EXPECT_TRUE(emi_empty(tag));
    // A tag with nothing above it answers 4 here, whereas tag 0 on an empty stack answers 0.
    EXPECT_EQ(emi_print_top(tag), 4);
    EXPECT_EQ(emi_flush(tag), 0);
    EXPECT_TRUE(g_printed.empty());
    EXPECT_EQ(emi_gettop(0), "old");
}

TEST_F(Stack, NestedTagsEachSeeTheirOwn) {
    echo("a");
    EmiTag outer;
    echo("b");
    {
        EmiTag inner;
        echo("c");
        // Takes only "c": the inner tag recorded "b" and stops there, which leaves "b" for the
        // outer flush.
        EXPECT_EQ(emi_flush(inner), 0);
    }
    EXPECT_EQ(emi_flush(outer), 0);
    EXPECT_EQ(g_printed, (Lines{"c", "b"}));
    EXPECT_EQ(emi_gettop(0), "a");
}

TEST_F(Stack, AppendUnderTagGoesBelowItsMessages) {
    echo("below");
    EmiTag tag;
    echo("one");
    echo("two");
    // The new entry goes directly above the one the tag recorded. From the top the stack is now
    // two, one, appended, below, so the flush prints three and stops at "below".
    EMI_APPEND(tag, 2, kEcho, "appended");
    EXPECT_EQ(emi_top(tag), kEcho);
    EXPECT_EQ(emi_flush(tag), 0);
    EXPECT_EQ(g_printed, (Lines{"two", "one", "appended"}));
    EXPECT_EQ(emi_gettop(0), "below");
}

TEST_F(Stack, AppendUnderTagAtTopBecomesTop) {
    echo("below");
    EmiTag tag;
    // Nothing lies above the tag, so the appended entry is the newest one it can see.
    EMI_APPEND(tag, 2, kEcho, "appended");
    EXPECT_EQ(emi_gettop(tag), "appended");
}

TEST_F(Stack, AppendWithoutTagGoesToBottom) {
    EMI_APPEND(0, 2, kEcho, "only");
    EXPECT_EQ(emi_gettop(0), "only");
    echo("a");
    // Goes below everything: from the top the stack is a, only, bottom.
    EMI_APPEND(0, 2, kEcho, "bottom");
    // An unknown tag counts as made on an empty stack.
    EMI_APPEND(987654, 2, kEcho, "lowest");
    EXPECT_EQ(emi_flush(0), 0);
    EXPECT_EQ(g_printed, (Lines{"a", "only", "bottom", "lowest"}));
}

TEST_F(Stack, PoppingRecordedEntryDeletesTag) {
    echo("a");
    // Made by number rather than through EmiTag, so that the test can delete it by hand, twice.
    int tag = etag_new();
    echo("b");
    EXPECT_EQ(emi_pop(0), kEcho);
    // Popping "b" does not touch the tag, whose recorded entry is "a".
    EXPECT_TRUE(emi_empty(tag));
    EXPECT_EQ(emi_pop(0), kEcho);  // the entry the tag recorded
    echo("c");
    echo("d");
    // With its entry gone the tag is treated as made on an empty stack, so it sees both "c" and
    // "d".
    EXPECT_FALSE(emi_empty(tag));
    EXPECT_EQ(emi_flush(tag), 0);
    EXPECT_EQ(g_printed, (Lines{"d", "c"}));
    etag_delete(tag);
    etag_delete(tag);  // unknown now: ignored
}

TEST_F(Stack, TagNumbersAreNeverReused) {
    int a = etag_new();
    etag_delete(a);
    int b = etag_new();
    // A stale number can therefore not refer to a newer tag.
    EXPECT_GT(b, a);
    etag_delete(b);
}

// ---- printing through the default handlers

class Printing : public testing::Test {
  protected:
    void SetUp() override { emi_clear(0); }
    void TearDown() override { emi_clear(0); }
};

TEST_F(Printing, PrintsOnStandardErrorWithPosition) {
    testkit::ScopedEnv fileline("FILELINE", "");
    emi_push(1, "src/y.cpp", 3, 0, 2500, {"f.txt"});
    testkit::CaptureFd err(2);
    EXPECT_EQ(emi_flush(0), 0);
    EXPECT_EQ(err.finish(), "src/y.cpp(3): Error opening file f.txt\n");
}

TEST_F(Printing, MissingRowIsReportedAndPopped) {
    testkit::ScopedEnv fileline("FILELINE", "1");
    emi_push(2, "src/y.cpp", 3, 0, kEcho, {"after"});
    // Pushed last, so it prints first; its failure must neither stop the flush nor be hidden by
    // the message after it.
    emi_push(2, "src/x.cpp", 12, 0, 99999);
    testkit::CaptureFd err(2);
    EXPECT_EQ(emi_flush(0), -1);  // kept after the later success
    EXPECT_EQ(err.finish(),
              "src/x.cpp(12): Internal error: Couldn't find message #99999 in DB\n"
              "src/y.cpp(3): after\n");
    EXPECT_TRUE(emi_empty(0));
}

TEST_F(Printing, FailedPrintIsDumpedToStandardError) {
    // Only severity 2 gets the failing recorder; severity 1 still goes to the default handler.
    g_result = -1;
    g_printed.clear();
    hndl_push(2, __FILE__, __LINE__, record, nullptr, nullptr);
    emi_push(2, "f.cpp", 1, 0, kEcho, {"lost"});
    emi_push(1, "f.cpp", 2, 0, kEcho, {"fine"});
    testkit::CaptureFd err(2);
    EXPECT_EQ(emi_print_top(0), 0);
    // The handler did receive the text, but its -1 makes the text go to standard error as well,
    // and the message is popped all the same.
    EXPECT_EQ(emi_print_top(0), -1);
    EXPECT_EQ(err.finish(),
              "fine\n"
              "Internal error: Can't print to severity = 2, dumping to error\n"
              "Internal error: lost\n");
    EXPECT_EQ(g_printed, (std::vector<std::string>{"lost"}));
    EXPECT_TRUE(emi_empty(0));
    hndl_pop(2);
}

TEST_F(Printing, GetTopCutsLongTexts) {
    // Up to 512 characters pass whole. Beyond that 507 are kept and " ..." is added, 511 in all,
    // so 513 and 600 give the same length.
    struct Case {
        std::size_t length;
        std::size_t kept;
        bool cut;
    } cases[] = {{512, 512, false}, {513, 507, true}, {600, 507, true}};
    for (const Case& c : cases) {
        std::string arg(c.length, 'x');
        EMI_PUSH(2, kEcho, arg);
        std::string text = emi_gettop(0);
        EXPECT_EQ(text, arg.substr(0, c.kept) + (c.cut ? " ..." : "")) << c.length;
        EXPECT_EQ(emi_pop(0), kEcho);  // reading does not pop
    }
    testkit::CaptureFd err(2);
    EMI_PUSH(2, 99999);
    EXPECT_EQ(emi_gettop(0), "");
    EXPECT_EQ(err.finish(), "Internal error: Couldn't find message #99999 in DB\n");
}

TEST_F(Printing, GetFormatsWithoutTouchingStack) {
    testkit::ScopedEnv fileline("FILELINE", "1");
    emi_push(2, "g.cpp", 5, 0, kEcho, {"kept"});
    // Formatting the top message also sets the print context to that message's position.
    EXPECT_EQ(emi_gettop(0), "g.cpp(5): kept");
    // emi_get uses, and leaves, the print context that emi_gettop set.
    std::string prefix = "g.cpp(5): ";
    EXPECT_EQ(emi_get(0, 4306, {"host", "f"}), prefix + "Remote function call failed: host:f");
    // The first argument caps the whole result, prefix included, and adds no mark at the cut: 10
    // for the prefix plus 6 leaves "Remote". Zero means no cap.
    EXPECT_EQ(emi_get(prefix.size() + 6, 4306, {"host"}), prefix + "Remote");
    EXPECT_EQ(emi_get(10000, 4306, {"h"}), prefix + "Remote function call failed: h:<ARG TOOBIG>");
    testkit::CaptureFd err(2);
    EXPECT_EQ(emi_get(0, 99999), std::nullopt);
    EXPECT_EQ(err.finish(), prefix + "Internal error: Couldn't find message #99999 in DB\n");
    EXPECT_EQ(emi_top(0), kEcho);
}

// ---- handlers

int g_inits = 0;
int g_init_result = 0;
int count_init() {
    ++g_inits;
    return g_init_result;
}
int g_cleanups = 0;
int count_cleanup() {
    ++g_cleanups;
    // An unusual value, so that hndl_pop can be seen to pass the cleanup's result on.
    return 7;
}

TEST_F(Printing, HandlerIsInitialisedOncePerFunction) {
    g_inits = 0;
    g_init_result = 0;
    g_printed.clear();
    g_result = 0;
    hndl_push(2, __FILE__, __LINE__, record, count_init, nullptr);
    hndl_push(3, __FILE__, __LINE__, record, count_init, nullptr);
    // Pushing a handler does not initialise it; that waits for the first message it has to print.
    EXPECT_EQ(g_inits, 0);
    EMI_PUSH(3, kEcho, "three");
    EMI_PUSH(2, kEcho, "two");
    EMI_PUSH(3, kEcho, "three again");
    EXPECT_EQ(emi_flush(0), 0);
    // Two severities and three messages share one pair of functions, so one call must serve them
    // all.
    EXPECT_EQ(g_inits, 1);
    EXPECT_EQ(g_printed, (std::vector<std::string>{"three again", "two", "three"}));
    hndl_pop(3);
    hndl_pop(2);
}

TEST_F(Printing, FailedInitialisationIsReportedTwiceAndPops) {
    g_inits = 0;
    g_init_result = -1;
    hndl_push(4, __FILE__, __LINE__, record, count_init, nullptr);
    EMI_PUSH(4, kEcho, "x");
    testkit::CaptureFd err(2);
    EXPECT_EQ(emi_print_top(0), -1);
    EXPECT_EQ(err.finish(),
              "Internal error: can't initialize handler, sev = 4\n"
              "Internal error: can't initialize handler, sev = 4\n");
    EXPECT_TRUE(emi_empty(0));
    EMI_PUSH(4, kEcho, "y");  // not marked: tried again
    testkit::CaptureFd again(2);
    EXPECT_EQ(emi_flush(0), -1);
    again.finish();
    // One attempt for each message, although each failure is reported on two lines.
    EXPECT_EQ(g_inits, 2);
    hndl_pop(4);
}

TEST_F(Printing, PopRestoresPreviousHandler) {
    EXPECT_EQ(hndl_pop(1), 0);  // only the default: kept
    g_cleanups = 0;
    g_printed.clear();
    g_result = 0;
    hndl_push(1, __FILE__, __LINE__, record, nullptr, nullptr);
    // The default function is pushed here as an ordinary entry above record, so unlike the
    // built-in one it can be popped, and its cleanup runs.
    hndl_push(1, __FILE__, __LINE__, emi_default_sev1, nullptr, count_cleanup);
    EXPECT_EQ(hndl_pop(1), 7);
    EXPECT_EQ(g_cleanups, 1);
    EMI_PUSH(1, kEcho, "recorded");
    EXPECT_EQ(emi_flush(0), 0);
    EXPECT_EQ(hndl_pop(1), 0);
    EMI_PUSH(1, kEcho, "default");
    testkit::CaptureFd err(2);
    EXPECT_EQ(emi_flush(0), 0);
    EXPECT_EQ(err.finish(), "default\n");
    EXPECT_EQ(g_printed, (std::vector<std::string>{"recorded"}));
}

// A handler that reports through the stack itself, as script hosts do.
int push_while_printing(int, int, const char* text) {
    g_printed.emplace_back(text);
    // Pushes on the first call only; otherwise each print would add a message and the flush would
    // not end.
    if (g_printed.size() == 1) EMI_PUSH(2, kEcho, "pushed by handler");
    return 0;
}

TEST_F(Printing, HandlerMayPushWhilePrinting) {
    g_printed.clear();
    hndl_push(2, __FILE__, __LINE__, push_while_printing, nullptr, nullptr);
    EMI_PUSH(2, kEcho, "first");
    // The flush must remove "first", not the newer message, and then go on to print the one that
    // arrived meanwhile.
    EXPECT_EQ(emi_flush(0), 0);
    EXPECT_EQ(g_printed, (std::vector<std::string>{"first", "pushed by handler"}));
    EXPECT_TRUE(emi_empty(0));
    hndl_pop(2);
}

TEST(EmiDeath, SeverityOutsideRangeFailsAssertion) {
    // The statement runs in a child process, so the message it pushes never reaches this process's
    // stack.
    EXPECT_DEATH(
        {
            EMI_PUSH(7, kEcho, "x");
            emi_flush(0);
        },
        "Assertion failed");
}

}  // namespace
