#include "base/switches.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace {

// An argument vector that Switch_Parse may rearrange.
struct Argv {
    std::vector<std::string> words;
    std::vector<char*> ptrs;
    int argc;
    explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
        for (auto& word : words) ptrs.push_back(word.data());
        ptrs.push_back(nullptr);
        argc = static_cast<int>(words.size());
    }
    std::vector<std::string> left() const {
        EXPECT_EQ(ptrs[argc], nullptr);
        return {ptrs.begin(), ptrs.begin() + argc};
    }
};

using Words = std::vector<std::string>;
using Found = std::vector<std::pair<int, std::string>>;

// The recorded switches with ids of at least base: the list is process-wide
// and keeps what earlier parses recorded.
Found recorded(int base) {
    Found out;
    for (auto f = Switch_GetFirst(); f; f = Switch_GetNext())
        if (f->id >= base) out.emplace_back(f->id, f->value);
    return out;
}

}  // namespace

TEST(Switches, TakesDeclaredSwitchesOutOfTheVector) {
    enum { L = 100, T, D };
    struct Case {
        Words words;
        Words left;
        Found found;
    } cases[] = {
        {{"prog", "-l", "lib", "x"}, {"prog", "x"}, {{L, "lib"}}},
        {{"prog", "/t", "-q", "x", "-L", "lib"}, {"prog", "-q", "x", "-L", "lib"}, {{T, ""}}},
        {{"prog", "--", "-t"}, {"prog", "--"}, {{T, ""}}},
        {{"prog", "-t", "-", "-t", "x"}, {"prog", "-t", "x"}, {{T, ""}}},
        {{"prog", "/", "-l"}, {"prog", "-l"}, {}},
        {{"prog", "-l", "-t", "/d", "/srv/db1"}, {"prog"}, {{L, "-t"}, {D, "/srv/db1"}}},
        {{"prog", "/srv/db1", "/t/", "-t"}, {"prog", "/srv/db1", "/t/"}, {{T, ""}}},
    };
    for (Case& c : cases) {
        std::size_t before = recorded(L).size();
        Argv argv(c.words);
        std::string error = "untouched";
        ASSERT_TRUE(Switch_Parse(&argv.argc, argv.ptrs.data(), &error,
                                 {{L, "l", SWITCH_VALUE},
                                  {T, "t", SWITCH_FLAG},
                                  {D, "d", SWITCH_VALUE | SWITCH_UNIQUE}}))
            << c.words[1];
        EXPECT_EQ(argv.left(), c.left) << c.words[1];
        EXPECT_EQ(error, "untouched");
        Found found = recorded(L);
        EXPECT_EQ(Found(found.begin() + before, found.end()), c.found) << c.words[1];
    }
}

TEST(Switches, UniqueSwitchesKeepTheLastOccurrence) {
    enum { U = 200, R };
    std::string unique_value, repeat_value;
    Argv argv({"prog", "-u", "a", "-r", "1", "-u", "b", "-r", "2"});
    ASSERT_TRUE(Switch_Parse(&argv.argc, argv.ptrs.data(), nullptr,
                             {{U, "u", SWITCH_VALUE | SWITCH_UNIQUE, &unique_value},
                              {R, "r", SWITCH_VALUE, &repeat_value}}));
    EXPECT_EQ(argv.left(), Words{"prog"});
    EXPECT_EQ(recorded(U), (Found{{R, "1"}, {U, "b"}, {R, "2"}}));
    EXPECT_EQ(unique_value, "b");
    EXPECT_EQ(repeat_value, "2");

    // Records survive the next parse, where a unique switch still replaces.
    Argv again({"prog", "-u", "c"});
    ASSERT_TRUE(Switch_Parse(&again.argc, again.ptrs.data(), nullptr,
                             {{U, "u", SWITCH_VALUE | SWITCH_UNIQUE}}));
    EXPECT_EQ(recorded(U), (Found{{R, "1"}, {R, "2"}, {U, "c"}}));

    ASSERT_TRUE(Switch_GetFirst());
    auto current = Switch_GetCurrent();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->id, Switch_GetFirst()->id);
}

TEST(Switches, ValueSwitchAsLastWordFails) {
    Argv argv({"prog", "-t", "x", "-esd"});
    std::string error;
    errno = 0;
    EXPECT_FALSE(Switch_Parse(&argv.argc, argv.ptrs.data(), &error,
                              {{300, "t", SWITCH_FLAG}, {301, "esd", SWITCH_VALUE}}));
    EXPECT_EQ(error, "Switch 'esd' requires a value!");
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(argv.left(), (Words{"prog", "x"}));  // what came before is already out
}

TEST(Switches, PathWordsAreArguments) {
    for (const char* word : {"/srv/db1", "/data/", "/a/b/c"}) EXPECT_TRUE(Switch_IsPathWord(word));
    for (const char* word : {"/d", "/", "//x/y", "-d/x", "d/x", ""})
        EXPECT_FALSE(Switch_IsPathWord(word)) << word;
}
