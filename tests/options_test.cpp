// The command line's one table: --help lists every row that has help text, and the README's
// list of options is that list, line for line.
#include "options.h"

#include <fstream>
#include <getopt.h>
#include <gtest/gtest.h>
#include <sstream>

namespace {

// The lines from the one after `start` up to the next blank line or fence.
std::string block_after(const std::string &text, const std::string &start) {
    const size_t at = text.find(start);
    if (at == std::string::npos) return {};
    std::string block;
    std::istringstream lines(text.substr(at + start.size()));
    for (std::string line; std::getline(lines, line) && !line.empty() && line != "```";)
        block += line + "\n";
    return block;
}

TEST(options, the_readme_lists_the_options_that_help_gives) {
    std::ifstream in(FBCANVAS_README);
    ASSERT_TRUE(in) << "cannot read " << FBCANVAS_README;
    std::stringstream readme;
    readme << in.rdbuf();
    const std::string help = block_after(usage_text(), "options:\n");
    const std::string text = readme.str();
    const size_t section = text.find("### Every option\n");
    ASSERT_NE(section, std::string::npos) << "the README has no \"Every option\" section";
    EXPECT_EQ(block_after(text.substr(section), "```\n"), help)
        << "the README's list of options differs from --help";
}

TEST(options, help_names_every_row_with_help_text_and_parsing_knows_every_row) {
    const std::string help = usage_text();
    for (const option_row &r : option_table()) {
        const std::string name = std::string("--") + r.name;
        if (r.help) {
            EXPECT_NE(help.find("  " + name + " "), std::string::npos)
                << name << " is not in --help";
        }
        std::vector<std::string> words{"fbcanvas-send", name};
        if (r.value) words.push_back("x");
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        optind = 0; // getopt_long starts again
        const result<options> parsed = parse_options(int(argv.size()), argv.data());
        if (!parsed) {
            EXPECT_EQ(parsed.failed().message.find("unknown option"), std::string::npos)
                << name << ": " << parsed.failed().message;
        }
    }
}

} // namespace
