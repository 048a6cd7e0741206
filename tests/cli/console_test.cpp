#include "cli/console.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace ssd {
namespace {

// Every message kind shows control characters escaped: text from a drive or a bundle cannot
// move the cursor, recolour the console or forge a line. The console's own colours stay.
TEST(Console, MessagesShowControlCharactersEscaped) {
    const std::string hostile =
        "P2\x1b[2K\x1b[1A\r\n\t\x7f\xc2\x9b"
        "6n\xff end";
    const std::string shown = "P2\\x1b[2K\\x1b[1A\\r\\n\\t\\x7f\\u009b6n\\xff end";
    std::istringstream in("");
    std::ostringstream out, err;
    Console console(in, out, err, true);
    console.line(hostile);
    console.warn(hostile);
    console.alert(hostile);
    console.error_line(hostile);
    (void)console.prompt(hostile);
    EXPECT_EQ(out.str(), shown + "\n" + Console::BRIGHT_YELLOW + shown + Console::RESET + "\n" +
                             Console::BRIGHT_RED + shown + Console::RESET + "\n" + shown);
    EXPECT_EQ(err.str(), shown + "\n");

    // The tool's own text of several lines keeps its lines.
    std::ostringstream help;
    Console plain(in, help, err, false);
    plain.lines("Usage: x\n  -h \x1b help\n");
    EXPECT_EQ(help.str(), "Usage: x\n  -h \\x1b help\n");
}

TEST(Console, PromptReadsABoundedLine) {
    struct Case {
        std::string input;
        std::optional<std::string> answer;
    };
    const std::string endless(10 * Console::PROMPT_MAX, ' ');
    const Case cases[] = {
        {"yes\nmore\n", "yes"},
        {"no", "no"},
        {"\n", ""},
        {"", std::nullopt},
        {"yes" + endless, "yes" + endless.substr(0, Console::PROMPT_MAX - 2)},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.input);
        std::ostringstream out, err;
        Console console(in, out, err, false);
        EXPECT_EQ(console.prompt("? "), c.answer) << c.input.substr(0, 8);
    }
}

}  // namespace
}  // namespace ssd
