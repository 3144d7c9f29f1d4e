// halcyra-install-helper: the fixed root-owned helper that the installer has raised through
// pkexec. It trusts nothing of the user's staging until its own copy has passed the manifest
// pinned into this program.

#include "internal/base/io.h"
#include "internal/desktopinstall/install_helper.h"

#include "cmd/desktop-install/manifest_pin.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char **environ;

static_assert(desktopinstall::kManifestPin.size() == 64, "the manifest pin is a SHA-256 digest");

int main(int argc, char **argv)
{
    using namespace desktopinstall;
    base::FdReader input(STDIN_FILENO);
    HelperContext context;
    context.pin = kManifestPin;
    const char *owner = std::getenv("PKEXEC_UID");
    context.ownerUid = owner ? owner : "";
    context.input = &input;
#if defined(HALCYRA_TESTING) && defined(HALCYRA_TESTBED_SYSTEMCTL_DIR)
    // Under the testbed's service manager the script's units go to it, and the service it
    // registers keeps the testing root.
    if (const char *manager = std::getenv("HALCYRA_TEST_SERVICE_MANAGER"); manager && *manager) {
        context.extraPath = HALCYRA_TESTBED_SYSTEMCTL_DIR;
        for (char **entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            const auto equals = text.find('=');
            if (text.starts_with("HALCYRA_TEST_") && equals != std::string::npos)
                context.extraEnv[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
#endif
    return runHelper(context, std::vector<std::string>(argv + 1, argv + argc));
}
