#include "internal/desktopcore/command_line.h"

#include <gtest/gtest.h>

namespace desktopcore {
namespace {

TEST(CommandLine, Forms)
{
    struct Case
    {
        std::vector<std::string> args;
        std::string server, client;
        bool help;
        bool error;
    };
    const Case cases[] = {
        {{}, "https://default", "", false, false},
        {{"--server", "https://a", "--client", "/x/brisko_client"}, "https://a", "/x/brisko_client",
            false, false},
        {{"-server=https://b", "-client=c"}, "https://b", "c", false, false},
        {{"--server=https://b", "rest", "--client", "ignored"}, "https://b", "", false, false},
        {{"-h"}, "https://default", "", true, false},
        {{"-help"}, "https://default", "", true, false},
        {{"--unknown"}, "", "", false, true},
        {{"--server"}, "", "", false, true},
        {{"---server=x"}, "", "", false, true},
    };
    for (const auto &c : cases) {
        auto line = ParseCommandLine(c.args, "https://default");
        EXPECT_EQ(line.help, c.help);
        EXPECT_EQ(!line.error.empty(), c.error);
        if (!c.error && !c.help) {
            EXPECT_EQ(line.server, c.server);
            EXPECT_EQ(line.client, c.client);
        }
    }
}

} // namespace
} // namespace desktopcore
