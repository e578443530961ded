// kiv_ci's command line, preferences, validation and message output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <optional>
#include <string>
#include <vector>

#include "base/pref.h"
#include "emi/emi.h"
#include "hosts/kiv_ci.h"
#include "testkit.h"

namespace {

using testkit::has;

// A product home and a user preference file of the test's own.
class CiOptions : public ::testing::Test {
protected:
    // The order of the members matters here: dir is declared first because home_env and ini are
    // built from its path.
    CiOptions() : home_env("KIV_HOME", dir.sub("home").c_str()), ini(dir.sub("kiv.ini")) {}

    // Parses the words after the program name with a fresh state.
    bool parse(std::vector<std::string> words) {
        // The reset also wipes the password from the environment, so it is put back from the
        // fixture's own member before parsing.
        st = CiState{};
        st.env_password = env_password;
        // The preference file comes before the words of the case, so the parse reads the test's
        // own file and a case may end in a switch without a value.
        args = {"kiv_ci", "-f", ini};
        args.insert(args.end(), words.begin(), words.end());
        argv.clear();
        // The pointers lead into the strings of args, which is why args is a member and must not
        // change until left() has read argv. The closing null is not counted in argc.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        argc = static_cast<int>(args.size());
        // argc goes in by address: after the parse argc and argv describe the words that were no
        // options, and left() joins those.
        return ci_parse_options(st, &argc, argv.data());
    }
    std::string left() { return ci_start_args(argc, argv.data()); }
    std::string pref(const char* section, const char* key) {
        // The marker keeps a preference that is not set apart from one that is set to an empty
        // string.
        return pref_Get(section, key).value_or("<unset>");
    }

    testkit::TempDir dir;
    testkit::ScopedEnv home_env;
    testkit::ScopedEnv quiet_env{"KIV_QUIET_MODE", nullptr};
    std::string ini;
    std::optional<std::string> env_password;
    CiState st;
    std::vector<std::string> args;
    std::vector<char*> argv;
    int argc = 0;
};

TEST_F(CiOptions, CommandLinesGiveTheirStartArgumentsFlagsAndPreferences) {
    struct Case {
        std::vector<std::string> words;
        std::string start_args;
        std::string database;  // Options/database afterwards
        std::string user;      // UNIX information/User, "" for the default
        bool trusted_check;
    };
    // Case one shows that options are still read after a plain word: "-h hostA" is consumed and
    // "start" is left. The later cases expect "/database" again although the first set "/srv/db1",
    // so a parse must not inherit values from the one before. In the third, "-d" and "-pw" stand
    // after the lone "-", so neither the database nor the password is taken.
    const Case cases[] = {
        {{"-d", "/srv/db1", "start", "-h", "hostA"}, "start", "/srv/db1", "", true},
        // "rc" changes nothing: the host always is a remote client.
        {{"-rc", "w1", "w2"}, "w1 w2", "/database", "", true},
        // A lone "-" ends the options: what follows is handed on as it is.
        {{"-n", "bob", "-", "-d", "x", "-pw", "p"}, "-d x -pw p", "/database", "bob", false},
        // Single options keep their last value.
        {{"-d", "/a", "-d", "/b"}, "", "/b", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start_args);
        ASSERT_TRUE(parse(c.words));
        EXPECT_EQ(left(), c.start_args);
        EXPECT_EQ(pref("Options", "database"), c.database);
        // An empty user means that the case makes no claim about this preference, so it is not
        // compared.
        if (!c.user.empty()) {
            EXPECT_EQ(pref("UNIX information", "User"), c.user);
        }
        EXPECT_EQ(st.trusted_check, c.trusted_check);
        EXPECT_TRUE(pref_GetBoolean("Options", "remote_client"));
        EXPECT_FALSE(st.password_given);
    }
}

TEST_F(CiOptions, LibrariesKeepTheirOrderAndTheDefaultsFollow) {
    ASSERT_TRUE(parse({"-l", "a.a", "-ls", "b.a", "-l", "/x/c.a", "-tqnp2"}));
    // The two switches are interleaved to show that each list keeps its own order: b.a goes to the
    // second list without disturbing a.a and /x/c.a. Each name is followed by a space, the last
    // one too.
    EXPECT_EQ(st.first_libs, "a.a /x/c.a ");
    EXPECT_EQ(st.second_libs, "b.a ");
    EXPECT_TRUE(st.prompt_at_start);
    EXPECT_TRUE(st.engine_daemon);
    EXPECT_TRUE(ci_engine_daemon(st));
    // The libraries given by switch stay out of this preference.
    EXPECT_EQ(pref("Options", "libraries"), "cilib.a uislib.a rfclib.a libAPItq.a cslib.a");
    EXPECT_EQ(pref("Options", "text_editor"), "notepad %filename");
}

TEST_F(CiOptions, ThePasswordComesFromPwElseFromTheEnvironment) {
    // Set before parse(), which copies it into the fresh state.
    env_password = "from env";
    ASSERT_TRUE(parse({}));
    EXPECT_TRUE(st.password_given);
    EXPECT_EQ(st.password, "from env");
    // The environment password is still set here, so this shows both that "-pw" wins and that 600
    // characters are cut to CI_PASSWORD_KEEP.
    ASSERT_TRUE(parse({"-pw", std::string(600, 'p')}));
    EXPECT_EQ(st.password, std::string(CI_PASSWORD_KEEP, 'p'));

    testkit::ScopedEnv set("KIV_PASSWORD", "taken");
    CiState fresh;
    ci_take_env_password(fresh);
    EXPECT_EQ(fresh.env_password, "taken");
    // Taking the password also removes the variable, so programs started later do not inherit it.
    EXPECT_EQ(std::getenv("KIV_PASSWORD"), nullptr);
}

TEST_F(CiOptions, GivenValuesAreSavedAndSessionValuesAreNot) {
    ASSERT_TRUE(parse({"-d", "/srv/proj/db", "-u", "/local", "-r", "dev", "-q"}));
    EXPECT_EQ(std::string(std::getenv("KIV_QUIET_MODE")), "1");
    ci_resolve_database();
    // The last two components of /srv/proj/db are placed under the client folder /local.
    EXPECT_EQ(pref("Options", "ui_database"), "/local/proj/db");
    ASSERT_TRUE(pref_Write(nullptr));
    std::string saved = testkit::read_file(ini);
    EXPECT_TRUE(has(saved, "ui_database_dir = /local")) << saved;
    EXPECT_TRUE(has(saved, "initial_role = dev")) << saved;
    // The pattern includes " =" because "ui_database" alone would also match the saved
    // "ui_database_dir" entry. The derived path is left out of the file; the folder it is derived
    // from is kept.
    EXPECT_FALSE(has(saved, "ui_database =")) << saved;
    EXPECT_FALSE(has(saved, "remote_client")) << saved;

    // The next session finds the saved database without "d" (saved
    // without its "db", which the resolution adds again).
    ASSERT_TRUE(parse({}));
    ci_resolve_database();
    EXPECT_EQ(pref("Options", "database"), "/srv/proj/db");
}

TEST_F(CiOptions, AMissingValueIsAParseError) {
    EmiTag tag;
    // "-d" is the last word, so no value follows it; the null that ends argv must not be taken for
    // one.
    EXPECT_FALSE(parse({"-d"}));
    EXPECT_EQ(emi_top(tag), MSG_CI_PARSE);
    EXPECT_TRUE(has(emi_gettop(tag), "Switch 'd' requires a value!")) << emi_gettop(tag);
    emi_clear(tag);
}

TEST(CiStartArgs, AreJoinedAndCutAt256) {
    std::string long_word(300, 'x');
    char prog[] = "kiv_ci", a[] = "a", b[] = "b";
    char* argv[] = {prog, a, b, long_word.data(), nullptr};
    // The program name is skipped, and the count decides how far to read: with 3 the long word
    // stays out.
    EXPECT_EQ(ci_start_args(3, argv), "a b");
    // "a b " and 300 characters make 304, so the cut falls inside the long word.
    std::string joined = ci_start_args(4, argv);
    EXPECT_EQ(joined.size(), CI_START_ARGS_MAX);
    EXPECT_TRUE(joined.starts_with("a b xxx"));
}

TEST(CiClientDatabase, TakesTheLastTwoComponentsIntoTheClientFolder) {
    EXPECT_EQ(ci_client_database("/net/dbs/proj/db", "/local"), "/local/proj/db");
    // Without a client folder the path is returned unchanged.
    EXPECT_EQ(ci_client_database("/net/dbs/proj/db", ""), "/net/dbs/proj/db");
}

TEST(CiMessages, HaveTheSeverityPrefixAndOneEnding) {
    struct Case {
        const char* text;
        int severity;
        const char* logged;
    };
    // A missing full stop and line end are added, while text that already ends in a newline gets
    // neither: "Done\n" stays without a full stop. Severities 3 and 4 have no prefix; 2, 1 and 0
    // have one each.
    const Case cases[] = {
        {"Done.", 3, "Done.\n"},
        {"Done", 3, "Done.\n"},
        {"Done\n", 4, "Done\n"},
        {"disk low", 2, "Warning: disk low.\n"},
        {"lost it", 1, "Serious: lost it.\n"},
        {"gone.", 0, "Fatal: gone.\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(ci_format_message(c.text, c.severity), c.logged);
}

TEST(CiMessages, GoToTheLogAndAFatalOneEndsTheProgram) {
    // With the session not attached the message goes to standard output, where the capture finds
    // it.
    ci_state().attached = false;
    testkit::CaptureFd out(1);
    ci_message_handler(3, 0, "Done");
    std::string logged = out.finish();
    // Just the end is compared, since the line has a leading part that closes with a bracket.
    EXPECT_TRUE(logged.ends_with(") Done.\n")) << logged;
    // The fatal message ends its process, so it runs in the child that EXPECT_EXIT starts.
    EXPECT_EXIT(ci_message_handler(0, 0, "boom"), ::testing::ExitedWithCode(1), "");
}

// Standard input reads the null device during a session: the prompts read
// the terminal, and without one the read fails rather than answer "".
TEST(CiInput, WithoutATerminalTheReadFails) {
    // setsid() leaves the child without a controlling terminal. It exits with 0 when the read
    // gives no value and with 1 when it gives one, so the expected 0 means the read failed.
    EXPECT_EXIT(
        {
            setsid();
            std::exit(ci_tty_read_line("password: ", false) ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Validation with a scripted startup service and prompt.
class CiValidate : public ::testing::Test {
protected:
    CiValidate() {
        st.user = "u1";
        st.host = "h1";
        st.database = dir.path();
        st.password = "first";
        st.password_given = true;
        // The scripted service notes each password it is given, then hands out results from the
        // front. Once the list is empty it answers 0, which accepts, so a test lists just the
        // refusals it needs.
        services.validate = [this](const std::string&, const std::string&, std::string* pw,
                                   const std::string&, const std::string&) {
            tried.push_back(*pw);
            int r = results.empty() ? 0 : results.front();
            if (!results.empty()) results.erase(results.begin());
            return r;
        };
        services.check_ess = [](const std::string&) { return 1; };
        services.remember_password = [this](const std::string& pw) { remembered = pw; };
        // Counts the prompt even when no answer is left. An empty optional then stands for the end
        // of input, which differs from an empty line.
        services.read_input = [this](int, const char*) {
            ++prompts;
            std::optional<std::string> a;
            if (!answers.empty()) {
                a = answers.front();
                answers.erase(answers.begin());
            }
            return a;
        };
    }
    // Runs the validation; what it printed goes to *shown.
    bool run(std::string* shown, bool trusted = false) {
        // Standard error is captured just for the validation, so *shown holds the messages of this
        // run and none from an earlier one.
        testkit::CaptureFd err(2);
        bool ok = ci_validate(st, services, trusted);
        *shown = err.finish();
        return ok;
    }

    testkit::TempDir dir;
    CiState st;
    CiServices services;
    std::vector<int> results;
    std::vector<std::string> answers, tried;
    std::string remembered;
    int prompts = 0;
};

TEST_F(CiValidate, AValidSessionRemembersItsPassword) {
    std::string shown;
    EXPECT_TRUE(run(&shown));
    EXPECT_EQ(tried, std::vector<std::string>{"first"});
    EXPECT_EQ(remembered, "first");
    EXPECT_EQ(prompts, 0);

    // Nothing was created at this path. The service would accept, as its list is empty, so the
    // refusal comes from the check on the client's side; setting ui_database_dir below makes the
    // same path pass.
    st.database = dir.sub("elsewhere");
    EXPECT_FALSE(run(&shown));
    EXPECT_TRUE(has(shown, "is not accessible from this Client")) << shown;
    st.ui_database_dir = "/local";
    EXPECT_TRUE(run(&shown));
}

TEST_F(CiValidate, EachRefusalHasItsMessage) {
    // 42 stands for a result without a text of its own: it gets the same message as 3 and 5. The
    // two spaces after "Run-area" enclose a name that this fixture leaves empty. 7 is not listed
    // because it leads to a prompt.
    const std::pair<int, const char*> cases[] = {
        {3, "h1 is not a valid engine server."},
        {5, "h1 is not a valid engine server."},
        {4, "User u1 does not exist on host h1"},
        {8, "does not exist on host h1 or it is not a CM Braidwell database"},
        {9, "Run-area  does not exist on host h1"},
        {11, "is protected.  Starting a session is not allowed."},
        {12, "does not have a compatible database version."},
        {42, "h1 is not a valid engine server."},
    };
    for (auto [result, text] : cases) {
        // One result for each run: a second validation would find the list empty, be accepted and
        // make run() return true.
        results = {result};
        std::string shown;
        EXPECT_FALSE(run(&shown));
        EXPECT_TRUE(has(shown, text)) << result << ": " << shown;
    }
    EXPECT_EQ(prompts, 0);
}

TEST_F(CiValidate, ARejectedPasswordIsAskedForAgainUntilTheInputEnds) {
    results = {7, 0};
    answers = {"second\n"};
    std::string shown;
    EXPECT_TRUE(run(&shown));
    // The answer reaches the service with its newline, just as the prompt returned it.
    EXPECT_EQ(tried, (std::vector<std::string>{"first", "second\n"}));
    EXPECT_TRUE(has(shown, "Unable to validate the password.")) << shown;

    // At the end of input the prompt fails: no endless validation.
    results = {7, 7, 7};
    tried.clear();
    EXPECT_FALSE(run(&shown));
    // The answers are used up, so the first 7 leads to a prompt that fails and the other two
    // results are never fetched.
    EXPECT_EQ(tried.size(), 1u);
    EXPECT_TRUE(has(shown, "User u1 does not exist on host h1")) << shown;
}

TEST_F(CiValidate, QuietModeAndTrustedClientsAreNeverAsked) {
    st.quiet = true;
    results = {7};
    std::string shown;
    EXPECT_FALSE(run(&shown));
    EXPECT_TRUE(has(shown, "Unable to validate the password.")) << shown;
    st.quiet = false;
    results = {7};
    EXPECT_FALSE(run(&shown, true));
    // The count covers both runs, the quiet one and the trusted one.
    EXPECT_EQ(prompts, 0);
}

TEST_F(CiValidate, PromptsAtStartAndEngineDaemonStarts) {
    std::string shown;
    st.prompt_at_start = true;
    // No answer is scripted, so the prompt at the start fails and the validation ends before the
    // service is asked; "first" is not tried in its place.
    EXPECT_FALSE(run(&shown));
    EXPECT_TRUE(has(shown, "User u1 does not exist on host h1")) << shown;
    EXPECT_TRUE(tried.empty());

    // An engine-daemon start checks the password when the engine starts.
    answers = {"typed"};
    st.engine_daemon = true;
    EXPECT_TRUE(run(&shown));
    EXPECT_EQ(st.password, "typed");
    EXPECT_EQ(remembered, "typed");
    // The typed password is kept and remembered, yet the service has not seen it.
    EXPECT_TRUE(tried.empty());
}

}  // namespace
