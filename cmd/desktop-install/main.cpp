// halcyra-install: the agent installer. Run by the desktop core from the application's agent
// folder; checks the payload around it against the manifest pinned into this program.

#include "internal/base/build_info.h"
#include "internal/base/io.h"
#include "internal/base/native_frame.h"
#include "internal/desktopinstall/failure.h"
#include "internal/desktopinstall/install.h"
#include "internal/desktopinstall/install_cli.h"
#include "internal/desktopinstall/payload.h"
#include "internal/desktopinstall/service_update.h"

#include "cmd/desktop-install/manifest_pin.h"

#include <QCoreApplication>

#include <unistd.h>

#include <cstdlib>
#include <iostream>

// Exit code 2 means a usage error. The service update returns whatever RunServiceUpdate yields,
// and every other failure exits 1.
int main(int argc, char **argv)
{
    using namespace desktopinstall;
    switch (parseInstallerMode(argc, argv)) {
    case InstallerMode::Usage:
        std::cerr << installerUsage();
        return 2;
    case InstallerMode::VerifyPayload: {
        auto files = verifyPayload(installerPayloadRoot(), kManifestPin);
        if (!files)
            return 1;
        // Prints one line built from the verified files and this build's version; if writing to
        // stdout fails, the exit code is 1.
        std::cout << verifiedPayloadLine(*files, base::VersionText()) << std::flush;
        return std::cout ? 0 : 1;
    }
    case InstallerMode::ServiceUpdate: {
        // The Qt application object exists only in this branch, so it is alive while waitFor
        // blocks on the update coroutine.
        QCoreApplication app(argc, argv);
        UpdateContext context;
        context.pin = kManifestPin;
#if defined(HALCYRA_TESTING) && defined(HALCYRA_TESTBED_SYSTEMCTL_DIR)
        // Under the testbed's service manager its systemctl stands in for the system's.
        if (std::getenv("HALCYRA_TEST_SERVICE_MANAGER"))
            context.extraPath = HALCYRA_TESTBED_SYSTEMCTL_DIR;
#endif
        return QCoro::waitFor(RunServiceUpdate(context, installerPayloadRoot()));
    }
    // Install breaks out of the switch into the code below.
    case InstallerMode::Install:
        break;
    }
    base::FdReader input(STDIN_FILENO);
    // A request that cannot be read exits 1 without recording anything or writing a failure frame.
    auto request = readInstallRequest(input);
    if (!request)
        return 1;
    InstallContext context;
    context.root = installerPayloadRoot();
    context.pin = kManifestPin;
    auto installed = install(context, request->server, request->source);
    if (installed)
        return 0;
    // The failure is recorded with the request's server and source before its frame goes to
    // stdout; a failed frame write still exits 1.
    recordInstallFailure(request->server, request->source, installed.error());
    base::FdWriter output(STDOUT_FILENO);
    (void)writeFailureFrame(output, installed.error());
    return 1;
}
