#include "internal/desktopcore/command_line.h"

#include <gtest/gtest.h>

namespace desktopcore {
namespace {

TEST(CommandLine, Forms)
{
    struct Case
    {
        const char *name;
        std::vector<std::string> args;
        std::string server, client;
        bool help;
        // Cases that expect an error leave server and client empty, because those fields are not
        // compared for them.
        std::string error; // exact; empty when the line is good
    };
    // The cases cover both dash forms, both value forms, an empty value, a repeated flag, the
    // three ways options end, help, and each error message.
    const Case cases[] = {
        {"no arguments: the default server", {}, "https://default", "", false, ""},
        {"two dashes, values apart", {"--server", "https://a", "--client", "/x/brisko_client"},
            "https://a", "/x/brisko_client", false, ""},
        {"one dash, values after =", {"-server=https://b", "-client=c"}, "https://b", "c", false,
            ""},
        {"an empty value after =", {"--client="}, "https://default", "", false, ""},
        {"the later of two stands", {"--server=https://a", "--server=https://b"}, "https://b", "",
            false, ""},
        {"the first non-option ends the options",
            {"--server=https://b", "rest", "--client", "ignored"}, "https://b", "", false, ""},
        {"a lone dash ends the options", {"-", "--unknown"}, "https://default", "", false, ""},
        {"a double dash ends the options", {"--", "--unknown"}, "https://default", "", false, ""},
        {"-h", {"-h"}, "https://default", "", true, ""},
        {"-help", {"-help"}, "https://default", "", true, ""},
        {"--help after a server", {"--server=https://a", "--help"}, "https://a", "", true, ""},
        {"an unknown flag", {"--unknown"}, "", "", false,
            "flag provided but not defined: -unknown"},
        {"an unknown flag with a value", {"-port=1"}, "", "", false,
            "flag provided but not defined: -port"},
        {"a flag without its value", {"--server"}, "", "", false,
            "flag needs an argument: -server"},
        {"three dashes", {"---server=x"}, "", "", false, "bad flag syntax: ---server=x"},
        {"a name starting with =", {"-=x"}, "", "", false, "bad flag syntax: -=x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The same default server in every case lets the expectations show where a value kept the
        // default.
        auto line = ParseCommandLine(c.args, "https://default");
        EXPECT_EQ(line.help, c.help);
        EXPECT_EQ(line.error, c.error);
        // Parsing stops at the first error with whatever fields were set so far, so only lines
        // without an error have their server and client compared.
        if (c.error.empty()) {
            EXPECT_EQ(line.server, c.server);
            EXPECT_EQ(line.client, c.client);
        }
    }
}

TEST(CommandLine, Usage)
{
    // The program name is placed into the first line, and the flags appear in name order with
    // tab-indented descriptions.
    EXPECT_EQ(Usage("halcyra-core"),
        "Usage of halcyra-core:\n"
        "  -client string\n"
        "    \tpinned native controller executable\n"
        "  -server string\n"
        "    \tHTTPS server origin\n");
}

} // namespace
} // namespace desktopcore
