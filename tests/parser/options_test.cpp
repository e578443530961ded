/*
 * Feeds word lists to the option parser and checks the command number, the options, the positional
 * arguments, the return code and the exact console text that come back. The fixture routes console
 * output into one string shared by the tests, so a test that expects silence compares that string
 * with an empty one. Most parses go through the fixture's helper and its option table; a test that
 * needs another table calls Parser_parse itself.
 */
#include "parser/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emi/console.h"

namespace {

// At file scope because the output hook is a plain function that gets no context argument.
std::string g_messages;

// Text is appended without a separator, so expected strings must contain the newlines the console
// sends. A type other than MSG_ERROR leaves a "[type N]" mark, which makes a message of the wrong
// kind fail an exact comparison.
void capture(const char* text, int type) {
    if (type != MSG_ERROR) g_messages += "[type " + std::to_string(type) + "]";
    g_messages += text;
}

// Collects the console's error messages for the test.
class Parser : public testing::Test {
protected:
    void SetUp() override {
        g_messages.clear();
        old_ = message_set_output(capture);
    }
    void TearDown() override { message_set_output(old_); }

    // prefix lists the characters that may start an option; with null every word is positional.
    int parse(std::vector<const char*> words, ParserResult& result, const char* prefix = "-/") {
        return Parser_parse(kOptions, prefix, words, result);
    }

    // Each entry holds blank-separated aliases and whether a value must follow. The first alias is
    // the one messages use: "/t x /to y" is reported as a second "to".
    static constexpr ParserOption kOptions[] = {
        {"to t", true},
        {"overwrite o", false},
        {"url", true},
    };

private:
    message_output_fn old_ = nullptr;
};

// The double blank in entry 2 must not yield an empty name, and entry 4 must stay out of reach
// behind the null one: "" and "hidden" both answer -1.
constexpr ParserCommand kCommands[] = {
    {1, "backup backu back bac ba b"},
    {2, "restore  rest"},
    {3, nullptr},  // ends the table
    {4, "hidden"},
};

}  // namespace

TEST_F(Parser, CommandsMatchOnlyListedNamesInAnyCase) {
    for (const char* word : {"backup", "BACKU", "Back", "bAc", "ba", "B"})
        EXPECT_EQ(Parser_find_command(word, kCommands), 1) << word;
    EXPECT_EQ(Parser_find_command("REST", kCommands), 2);
    // Abbreviations are not worked out, only looked up: "rest" is listed and found, "restor" is
    // not.
    for (const char* word : {"backupx", "bak", "restor", "", "hidden"})
        EXPECT_EQ(Parser_find_command(word, kCommands), -1) << word;
    EXPECT_EQ(Parser_find_command(nullptr, kCommands), -1);

    EXPECT_TRUE(Parser_char_equal('q', 'Q'));
    EXPECT_FALSE(Parser_char_equal('[', '{'));  // one bit apart, but not letters
    EXPECT_FALSE(Parser_char_equal('@', '`'));
}

TEST_F(Parser, OptionsAnswerToEveryAliasInAnyCase) {
    for (const char* name : {"/TO", "-to", "/t", "-T"}) {
        ParserResult result;
        ASSERT_EQ(parse({name, "x", "pos"}, result), PARSER_OK) << name;
        EXPECT_EQ(Parser_get_value("to", result), "x");
        EXPECT_EQ(Parser_get_value("T", result), "x");
        EXPECT_EQ(Parser_get_value("url", result), std::nullopt);
        EXPECT_EQ(Parser_get_value("nosuch", result), std::nullopt);
        EXPECT_EQ(Parser_num_options(result), 1);
        EXPECT_EQ(Parser_num_args(result), 1);
    }
    ParserResult result;
    // Five words make three options and no positional argument: -o stands alone, /url takes "-"
    // and /to takes "/srv/x".
    ASSERT_EQ(parse({"-o", "/url", "-", "/to", "/srv/x"}, result), PARSER_OK);
    EXPECT_EQ(Parser_get_value("overwrite", result), "TRUE");
    EXPECT_EQ(Parser_get_value("url", result), "-");  // a value word may look like an option
    EXPECT_EQ(Parser_get_value("t", result), "/srv/x");
    EXPECT_EQ(Parser_num_options(result), 3);
    EXPECT_EQ(g_messages, "");
}

TEST_F(Parser, PositionalArgumentsKeepTheirOrder) {
    ParserResult result;
    // "/srv/db1" and "/data/" start with a prefix character but hold another slash further on, so
    // they count as paths. "/data/" is also not swallowed by -o, which takes no value.
    ASSERT_EQ(parse({"a-b", "/srv/db1", "x/y", "-o", "/data/", "C:\\db"}, result), PARSER_OK);
    EXPECT_EQ(result.args,
              (std::vector<std::string>{"a-b", "/srv/db1", "x/y", "/data/", "C:\\db"}));
    // Arguments count from 1: with five of them, 0 and 6 are out of range and each leaves a
    // message.
    EXPECT_EQ(Parser_get_arg(1, result), "a-b");
    EXPECT_EQ(Parser_get_arg(5, result), "C:\\db");
    EXPECT_EQ(Parser_get_arg(0, result), std::nullopt);
    EXPECT_EQ(Parser_get_arg(6, result), std::nullopt);
    EXPECT_EQ(g_messages, "Argument number 0 does not exist\nArgument number 6 does not exist\n");

    // Without prefix characters (and without a table) every word is positional.
    ParserResult plain;
    std::vector<const char*> words = {"/x", "-y", "--z"};
    ASSERT_EQ(Parser_parse({}, nullptr, words, plain), PARSER_OK);
    EXPECT_EQ(Parser_num_args(plain), 3);
    EXPECT_EQ(Parser_get_value("x", plain), std::nullopt);
    // plain still holds three words here and ends with one, so a parse must first drop what its
    // result held.
    ASSERT_EQ(parse({"-o"}, plain, nullptr), PARSER_OK);
    EXPECT_EQ(plain.args, std::vector<std::string>{"-o"});
}

TEST_F(Parser, FaultsStopTheParseWithTheirMessage) {
    // Unknown words are quoted as typed. Two prefix characters at the start, even mixed as in -/x,
    // are refused before the path rule applies, so //x/y is no positional argument.
    struct Case {
        std::vector<const char*> words;
        int code;
        const char* message;
    } cases[] = {
        {{"/t", "x", "/to", "y"}, PARSER_BAD_OPTION, "Error:  to option is already defined\n"},
        {{"-o", "-O"}, PARSER_BAD_OPTION, "Error:  overwrite option is already defined\n"},
        {{"/srv/db", "/to"}, PARSER_NO_VALUE, "The to option requires a value.\n"},
        {{"-"}, PARSER_BAD_OPTION, "Unknown option parsed:  -\n"},
        {{"/"}, PARSER_BAD_OPTION, "Unknown option parsed:  /\n"},
        {{"a", "-tx"}, PARSER_BAD_OPTION, "Unknown option parsed:  -tx\n"},
        {{"--to", "x"}, PARSER_DELIMITERS, "Too many delimiters parsed:  --to\n"},
        {{"//x/y"}, PARSER_DELIMITERS, "Too many delimiters parsed:  //x/y\n"},
        {{"-/x"}, PARSER_DELIMITERS, "Too many delimiters parsed:  -/x\n"},
    };
    for (const Case& c : cases) {
        g_messages.clear();
        ParserResult result;
        EXPECT_EQ(parse(c.words, result), c.code) << c.message;
        EXPECT_EQ(g_messages, c.message);
    }

    // A canonical name longer than 64 characters never matches.
    std::string long_name(65, 'n');
    // Entry and word share the same 65 characters, so only the length can stop the match. The
    // table and words keep bare pointers into long_name and word, which must outlive them.
    const ParserOption long_table[] = {{long_name.c_str(), false}, {"ok", false}};
    std::string word = "-" + long_name;
    std::vector<const char*> words = {"-ok", word.c_str()};
    ParserResult result;
    g_messages.clear();
    EXPECT_EQ(Parser_parse(long_table, "-", words, result), PARSER_BAD_OPTION);
    EXPECT_EQ(g_messages, "Unknown option parsed:  " + word + "\n");
    EXPECT_EQ(Parser_get_value("ok", result), "TRUE");  // what came before stays
}
