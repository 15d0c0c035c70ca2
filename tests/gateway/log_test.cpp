// Console log formats as the host receives them (one mexPrintf per line).
#include <gtest/gtest.h>

#include <string>

#include "core/base/korv_log.h"
#include "fake_host.h"

namespace {

class Log : public ::testing::Test {
protected:
    void SetUp() override {
        // Any call into the module installs its console sink.
        fake::call({fake::str("backend")});
        fake::reset();
        korv::set_verbose(true);
    }
    void TearDown() override { fake::reset(); korv::set_verbose(false); }
    const std::vector<std::string>& lines() { return fake::console(); }
};

TEST_F(Log, TagPadding) {
    struct Row { const char* tag; const char* expected; };
    const Row rows[] = {
        {"korvane", "[korvane]  x\n"},       // 7 characters: two spaces after the bracket
        {"upsample", "[upsample] x\n"},      // 8 characters: one space
        {"warn", "[warn]     x\n"},          // short tag: filled to 11 characters
        {"abcdefghij", "[abcdefghij] x\n"},  // longer than 8: only the trailing space
        {"", "[]         x\n"},
    };
    for (const Row& row : rows) {
        fake::reset();
        korv::log_tag(row.tag, "%s", "x");
        ASSERT_EQ(lines().size(), 1u);
        EXPECT_EQ(lines()[0], row.expected);
    }
}

TEST_F(Log, VerbosityGatesOrdinaryLinesOnly) {
    korv::set_verbose(false);
    korv::log_tag("infer", "hidden %d", 1);
    korv::log_cont("hidden");
    korv::log_progress("tile", 1, 2);
    EXPECT_TRUE(lines().empty());
    korv::log_warn("w %d", 2);
    korv::log_hint("h %s", "x");
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_EQ(lines()[0], "[warn]     w 2\n");
    EXPECT_EQ(lines()[1], "[hint]     h x\n");
    EXPECT_FALSE(korv::verbose());
}

TEST_F(Log, ContinuationIndentsElevenSpaces) {
    korv::log_cont("%s = %s", "device_id", "1");
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0], "           device_id = 1\n");
}

TEST_F(Log, ProgressBars) {
    struct Row { int64_t done, total; const char* expected; };
    const Row rows[] = {
        {3, 8, "[tile]     [#######-------------] 3/8 (38%)\n"},
        {8, 8, "[tile]     [####################] 8/8 (100%)\n"},
        {9, 8, "[tile]     [####################] 9/8 (112%)\n"},   // over-full clamps the bar only
        {-1, 8, "[tile]     [--------------------] -1/8 (-12%)\n"},  // negative: empty bar
        {0, 3, "[tile]     [--------------------] 0/3 (0%)\n"},
    };
    for (const Row& row : rows) {
        fake::reset();
        korv::log_progress("tile", row.done, row.total);
        ASSERT_EQ(lines().size(), 1u);
        EXPECT_EQ(lines()[0], row.expected);
    }
    fake::reset();
    korv::log_progress("tile", 1, 0);
    korv::log_progress("tile", 1, -4);
    EXPECT_TRUE(lines().empty());
}

// Strings from files (a model's metadata, a sidecar, a row file) reached
// the console raw: an ESC sequence cleared the screen, a newline forged a
// line of its own.
TEST_F(Log, ControlCharactersFromStringsAreShownNotObeyed) {
    struct Row { const char* text; const char* expected; };
    const Row rows[] = {
        {"a\x1b[2Jb", "a\\x1b[2Jb"},                            // ESC: the terminal's escape sequences
        {"x\n[saved]    forged", "x\\x0a[saved]    forged"},    // newline: a line of its own
        {"tab\there\r", "tab\\x09here\\x0d"},                    // tab, carriage return
        {"del\x7f", "del\\x7f"},
        {"c1 \xc2\x9b" "2J", "c1 \\xc2\\x9b2J"},                   // C1 CSI as UTF-8: an escape on some terminals
        {"bad \xff byte", "bad \\xff byte"},                     // not UTF-8
        {"gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac", "gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac"},  // UTF-8 text stays as it is
    };
    for (const Row& row : rows) {
        fake::reset();
        korv::log_warn("the models declare '%s'", row.text);
        korv::log_tag("refine", "%s", row.text);
        ASSERT_EQ(lines().size(), 2u) << row.text;
        EXPECT_EQ(lines()[0], std::string("[warn]     the models declare '") + row.expected + "'\n");
        EXPECT_EQ(lines()[1], std::string("[refine]   ") + row.expected + "\n");
    }
}

TEST_F(Log, LongMessagesAreCut) {
    const std::string message(5000, 'm');
    korv::log_tag("korvane", "%s", message.c_str());
    ASSERT_EQ(lines().size(), 1u);
    // 11-character prefix, the first 4095 characters, and the newline.
    EXPECT_EQ(lines()[0], "[korvane]  " + message.substr(0, 4095) + "\n");

    // A tag long enough to push the line past 4159 characters loses the newline.
    fake::reset();
    const std::string tag(90, 't');
    korv::log_tag(tag.c_str(), "%s", message.c_str());
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].size(), 4159u);
    EXPECT_NE(lines()[0].back(), '\n');
}

}  // namespace
