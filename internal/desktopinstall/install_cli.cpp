/*
 * Implements the installer's command line. It maps the arguments to one mode, gives the usage
 * text, finds the payload root one folder above the running program, and writes a failure as a
 * native frame.
 */
#include "internal/desktopinstall/install_cli.h"

#include "internal/base/native_frame.h"
#include "internal/winagent/owner_ui.h"

#include <filesystem>
#include <string_view>

namespace desktopinstall {

InstallerMode parseInstallerMode(int argc, const char *const *argv)
{
    // No argument at all means Install, and more than one means Usage. So "-verify-payload" and
    // "--verify-payload" both give VerifyPayload, while "verify-payload" with no dash gives Usage.
    if (argc <= 1)
        return InstallerMode::Install;
    if (argc > 2)
        return InstallerMode::Usage;
    std::string_view option = argv[1];
    // Both one and two dashes name an option, as the other programs accept.
    if (option.starts_with("--"))
        option.remove_prefix(2);
    else if (option.starts_with("-"))
        option.remove_prefix(1);
    else
        return InstallerMode::Usage;
    if (option == "verify-payload")
        return InstallerMode::VerifyPayload;
    if (option == "service-update")
        return InstallerMode::ServiceUpdate;
    return InstallerMode::Usage;
}

std::string installerUsage()
{
    return "Usage of halcyra-install:\n"
           "  --service-update\n"
           "    \tapply the service-verified release as SYSTEM\n"
           "  --verify-payload\n"
           "    \tvalidate pinned installation files without installing\n";
}

std::string installerPayloadRoot()
{
    const std::string own = winagent::ownProgramDir();
    // For a program in /opt/x/bin the root is /opt/x.
    return own.empty() ? std::string() : std::filesystem::path(own).parent_path().string();
}

base::Status writeFailureFrame(base::ByteWriter &writer, const Failure &failure)
{
    return base::WriteNativeText(writer, encodeFailureFrame(failure));
}

} // namespace desktopinstall
