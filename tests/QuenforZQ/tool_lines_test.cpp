// The import tool's lines and the "progress" value, without any process.
#include "QuenforZQ/model/tool_lines.h"

#include <gtest/gtest.h>

namespace {

// Empty lines leave no entry, and a last line without a feed still counts. Later tabs stay in the
// value: "missing\ta\tb" gives "missing" and "a\tb". A line with no tab becomes a key with an
// empty value.
TEST(ParseToolOutput, SplitsLinesAtFeedsAndPairsAtTheFirstTab) {
    struct Case {
        const char* text;
        ToolLines lines;
    } cases[] = {
        {"", {}},
        {"\n\n\n", {}},
        {"ready\t1\n", {{"ready", "1"}}},
        {"ready\t1", {{"ready", "1"}}},
        {"a\t1\n\n\nb\t2\n", {{"a", "1"}, {"b", "2"}}},
        {"missing\ta\tb\n", {{"missing", "a\tb"}}},
        {"summary\n", {{"summary", ""}}},
        {"\tvalue\n", {{"", "value"}}},
        {"key\t\n", {{"key", ""}}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_tool_output(c.text), c.lines) << c.text;
}

TEST(ReadProgressValue, NumberAndNameAreReadApart) {
    struct Case {
        const char* value;
        // True once the first word parses as a whole, even if unusable: "0", "-0.5" and "nan" set
        // it but leave progress empty, while "0.25x" does not.
        bool number_read;
        // Has no cap at 1, so "1.5" stays 1.5.
        std::optional<double> progress;
        // Just one space is dropped after the number, so a second one belongs to the name.
        std::optional<QString> name;
    } cases[] = {
        {"0.25 disc1.img", true, 0.25, QString("disc1.img")},
        {"0", true, std::nullopt, std::nullopt},
        {"-0.5", true, std::nullopt, std::nullopt},
        {"nan", true, std::nullopt, std::nullopt},
        {"abc", false, std::nullopt, std::nullopt},
        {"abc DATA.ZQF", false, std::nullopt, QString("DATA.ZQF")},
        {"1.5", true, 1.5, std::nullopt},
        {"0.5  two spaces", true, 0.5, QString(" two spaces")},
        {"  0.5 lead", true, 0.5, QString("lead")},
        {"0.5 ", true, 0.5, std::nullopt},
        {"", false, std::nullopt, std::nullopt},
        {"   ", false, std::nullopt, std::nullopt},
        {"0.25x", false, std::nullopt, std::nullopt},
        {"1e-1 name", true, 0.1, QString("name")},
    };
    for (const Case& c : cases) {
        ProgressValue p = read_progress_value(c.value);
        EXPECT_EQ(p.number_read, c.number_read) << c.value;
        EXPECT_EQ(p.progress, c.progress) << c.value;
        // Nothing after the separator must give nullopt, not an empty string, as with "0.5 ".
        EXPECT_EQ(p.name, c.name) << c.value;
    }
}

}  // namespace
