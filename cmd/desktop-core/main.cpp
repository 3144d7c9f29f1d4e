// halcyra-core: the desktop application's core process. Requests arrive as native frames on
// standard input; responses and events leave on standard output, and nothing else does.

#include "internal/base/build_info.h"
#include "internal/desktopcore/command_line.h"
#include "internal/desktopcore/core.h"
#include "internal/desktopcore/host_service.h"
#include "internal/hostui/hostui.h"
#include "internal/net/http_client.h"
#include "internal/platform/folders.h"
#include "internal/platform/service_manager.h"

#include <QCoreApplication>

#include <csignal>
#include <iostream>

int main(int argc, char **argv)
{
    // A closed output must surface as a failed write, not as a signal.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> args(argv + 1, argv + argc);
    const std::string program = argc > 0 ? argv[0] : "halcyra-core";
    auto line = desktopcore::ParseCommandLine(args, std::string(base::DefaultServerOrigin()));
    if (line.help) {
        std::cerr << desktopcore::Usage(program);
        return 0;
    }
    if (!line.error.empty()) {
        std::cerr << line.error << "\n" << desktopcore::Usage(program);
        return 2;
    }

    // A QApplication when a display answers, so that the owner's overlay can be shown.
    const auto app = hostui::MakeApplication(argc, argv);
    // Testing builds only: the testbed's CA for every TLS connection of the process.
    if (const std::string roots = platform::testTlsRootsFile(); !roots.empty()) {
        if (auto trusted = net::TrustOnlyRootsFile(QString::fromStdString(roots)); !trusted) {
            std::cerr << "halcyra-core: " << trusted.error().describe() << "\n";
            return 1;
        }
    }
    desktopcore::RunOptions options;
    options.origin = line.server;
    options.clientPath = line.client;
    // The portable host's owner overlay; without a display its bar fails and the host then ends
    // each session instead of hosting it unseen.
    options.portable.show = hostui::Show;
    options.portable.chat = hostui::WatchChat;
    options.portable.servicePresence
        = [] { return desktopcore::queryServicePresence(platform::SystemServiceManager()); };
    // The bar and the owner chat for the sessions the installed service hosts.
    options.service.show = hostui::Show;
    options.service.setChatURL = hostui::SetChatURL;
    options.service.ensureIncomingChat = hostui::EnsureIncomingChat;
    if (auto status = desktopcore::Run(std::move(options)); !status) {
        std::cerr << "halcyra-core: " << status.error().describe() << "\n";
        return 1;
    }
    return 0;
}
