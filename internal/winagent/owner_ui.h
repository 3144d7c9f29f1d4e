#pragma once

// The owner's side of the service: tovrin-ui (and "tovrin-service --ui") opens the desktop
// application of the installation for the console user with the configured server and waits
// until it ends.

#include "internal/base/result.h"

#include <string>

namespace platform {
class Identity;
}

namespace winagent {

inline constexpr const char *kLauncherTitle = "Tovrin Agent";
inline constexpr const char *kLauncherFailureText
    = "Nie można otworzyć panelu agenta. Sprawdź, czy usługa TovrinAgent jest zainstalowana i "
      "działa.";

// Checks and runs <programDir>/desktop/HalcyraRemote. Errors: "owner UI must run as an ordinary
// user", "unified desktop is missing; repair the application installation", protectedPath's for
// the program folder, the desktop folder, the application, desktop/halcyra-core and
// service.json, "invalid desktop server configuration", ValidateServer's, and those of
// runUnifiedDesktop.
base::Status RunUI(bool background, const std::string &programDir, platform::Identity &process);

// Runs the application with "--server <server>" and "--background" or "--show-after-update" in
// the desktop folder and waits for it. Errors: the start's, "desktop application exited with
// status <n>".
base::Status runUnifiedDesktop(
    bool background, const std::string &application, const std::string &server);

// The folder of the running program.
std::string ownProgramDir();

} // namespace winagent
