/*
 * Checks the switch search over the process parameters: FindSwitch and GetSwitchValue scan from
 * parameter 1, or from the shared global SwitchIndex when soContinue is given, and leave
 * SwitchIndex at the matching parameter or one past the last. Each test builds its own parameter
 * list through the CommandLine helper, and the fixture's TearDown resets it so no test sees
 * another's parameters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/CmdLine.h"
#include "platform/core/CommandLine.h"

namespace {

// Sets the command line to the program path followed by aArgs, SwitchIndex as at start.
void CommandLine(const std::vector<std::string>& aArgs) {
    // Parameter 0 is the program path, so the arguments start at index 1.
    std::vector<std::string> params{"prog"};
    params.insert(params.end(), aArgs.begin(), aArgs.end());
    SetParams(params);
    // SwitchIndex persists between searches; resetting it keeps a soContinue search from starting
    // where an earlier test stopped.
    SwitchIndex = 0;
}

class CmdLine : public ::testing::Test {
protected:
    void TearDown() override { CommandLine({}); }
};

struct FindCase {
    const char* Switch;
    TSwitchOptions Options;
    const char* Param;
    bool Found;
};

TEST_F(CmdLine, FindSwitchMatchesPrefixAfterDashOrSlash) {
    // A switch needs exactly one '-' or '/' before its name, and the text after it must start with
    // the name: "--A" and a bare "-" fail, and "AB" does not fit "-A". Matching ignores case
    // unless soCaseSensitive is given; soUpperValue has no effect on it.
    const FindCase cases[] = {
        {"A", soUpperValue, "-A", true},
        {"A", soUpperValue, "/a", true},
        {"A", soUpperValue, "-abc", true},
        {"A", soUpperValue, "/Automatic", true},
        {"A", soUpperValue, "A", false},
        {"A", soUpperValue, "--A", false},
        {"A", soUpperValue, "-", false},
        {"A", soUpperValue, "-B", false},
        {"AB", {}, "-A", false},
        {"AB", {}, "-ab", true},
        {"a", {}, "-A", true},
        {"A", soCaseSensitive, "-a", false},
        {"A", soCaseSensitive, "-A", true},
        {"i:", {}, "/I:x", true},
    };
    for (const FindCase& c : cases) {
        SCOPED_TRACE(std::string(c.Switch) + " in " + c.Param);
        CommandLine({c.Param});
        EXPECT_EQ(FindSwitch(c.Switch, c.Options), c.Found);
        // With one argument a hit leaves SwitchIndex at 1 and a miss leaves it at 2, one past the
        // last parameter.
        EXPECT_EQ(SwitchIndex, c.Found ? 1 : 2);
    }
}

TEST_F(CmdLine, FindSwitchReturnsFirstMatchAmongSeveral) {
    CommandLine({"plain", "-B", "-Alpha", "-A2"});
    EXPECT_TRUE(FindSwitch("A"));
    // "plain" and "-B" are skipped, and "-Alpha" at index 3 wins over "-A2" at index 4.
    EXPECT_EQ(SwitchIndex, 3);
}

TEST_F(CmdLine, EmptySwitchFindsFirstPlainArgument) {
    CommandLine({"-x", "/y", "plain one", "other"});
    // An empty name matches the first parameter with no '-' or '/' in front, here "plain one" at
    // index 3, and the whole parameter is its value.
    EXPECT_TRUE(FindSwitch(""));
    EXPECT_EQ(SwitchIndex, 3);
    std::string value = "unchanged";
    EXPECT_TRUE(GetSwitchValue("", {}, value));
    EXPECT_EQ(value, "plain one");
}

TEST_F(CmdLine, GetSwitchValueReturnsTextAfterName) {
    struct Case {
        TSwitchOptions Options;
        const char* Param;
        const char* Value;
    };
    // Case is changed only when soConvertValue is set; with both soUpperValue and soLowerValue the
    // upper-case form wins.
    const Case cases[] = {
        {{}, "-Xabc", "abc"},
        {{}, "/x", ""},
        {soConvertValue | soUpperValue, "-Xabc", "ABC"},
        {soConvertValue | soLowerValue, "-XABC", "abc"},
        {soUpperValue, "-Xabc", "abc"},
        {soLowerValue, "-XABC", "ABC"},
        {soConvertValue | soUpperValue | soLowerValue, "-Xab", "AB"},
        {soConvertValue, "-XaB", "aB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Param);
        CommandLine({"plain", c.Param});
        std::string value;
        EXPECT_TRUE(GetSwitchValue("X", c.Options, value));
        EXPECT_EQ(value, c.Value);
        EXPECT_EQ(SwitchIndex, 2);
    }
}

TEST_F(CmdLine, MissingSwitchLeavesValueAlone) {
    CommandLine({"-A", "plain"});
    std::string value = "default";
    EXPECT_FALSE(GetSwitchValue("X", soConvertValue | soUpperValue, value));
    EXPECT_EQ(value, "default");
    EXPECT_EQ(SwitchIndex, 3);
}

TEST_F(CmdLine, ContinueSearchesFromSwitchIndex) {
    CommandLine({"-D1", "plain", "-d2"});
    ASSERT_TRUE(FindSwitch("D"));
    EXPECT_EQ(SwitchIndex, 1);
    // Without a step in between the same parameter is found again.
    ASSERT_TRUE(FindSwitch("D", soContinue));
    EXPECT_EQ(SwitchIndex, 1);
    // The caller steps past a hit itself; GetSwitchValue then skips "plain" and finds "-d2" at
    // index 3 despite the different case.
    ++SwitchIndex;
    std::string value;
    ASSERT_TRUE(GetSwitchValue("D", soContinue, value));
    EXPECT_EQ(SwitchIndex, 3);
    EXPECT_EQ(value, "2");
    ++SwitchIndex;
    EXPECT_FALSE(FindSwitch("D", soContinue));
    // Three arguments, so one past the last is 4.
    EXPECT_EQ(SwitchIndex, 4);
    // Without soContinue the search starts at parameter 1 again.
    EXPECT_TRUE(FindSwitch("D"));
    EXPECT_EQ(SwitchIndex, 1);
}

TEST_F(CmdLine, ContinueBeforeAnySearchExaminesProgramPath) {
    CommandLine({"plain"});
    EXPECT_TRUE(FindSwitch("", soContinue));
    // SwitchIndex 0 makes the search look at "prog"; it has no switch prefix, so the empty name
    // matches it.
    EXPECT_EQ(SwitchIndex, 0);
}

TEST_F(CmdLine, EveryFailedSearchEndsAfterLastParameter) {
    for (const char* sw : {"", "A", "I:"}) {
        SCOPED_TRACE(sw);
        CommandLine({});
        EXPECT_FALSE(FindSwitch(sw));
        EXPECT_EQ(SwitchIndex, 1);
        CommandLine({"-B", "/C"});
        // Even the empty name fails here, because both parameters carry a prefix.
        EXPECT_EQ(FindSwitch(sw), false);
        EXPECT_EQ(SwitchIndex, 3);
    }
}

} // namespace
