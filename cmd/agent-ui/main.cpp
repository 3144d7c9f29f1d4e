// tovrin-ui: the agent's launcher, started by the service as the console user. It opens the
// desktop application for that user and tells the user in a message box when it cannot.

#include "cmd/agent-ui/launcher_box.h"
#include "internal/platform/identity.h"
#include "internal/winagent/owner_ui.h"

#include <QApplication>

#include <cstdlib>
#include <iostream>
#include <string>

namespace {

constexpr const char *kUsage = "Usage of tovrin-ui:\n"
                               "  --background\n    \tstart in the notification area\n"
                               "  --ui\n    \tordinary-user interface\n";

bool hasDisplay()
{
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char *value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    bool background = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--background") {
            background = true;
        } else if (arg != "--ui") {
            std::cerr << "flag provided but not defined: " << arg << '\n' << kUsage;
            return 2;
        }
    }
    const base::Status ran
        = winagent::RunUI(background, winagent::ownProgramDir(), platform::SystemIdentity());
    if (ran)
        return 0;
    // The reason stays out of the user's sight, as the box says all they can act on.
    if (!hasDisplay()) {
        std::cerr << winagent::kLauncherFailureText << '\n';
        return 1;
    }
    QApplication app(argc, argv);
    agentui::makeFailureBox()->exec();
    return 1;
}
