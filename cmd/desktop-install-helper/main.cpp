// halcyra-install-helper: the fixed root-owned helper that the installer has raised through
// pkexec. It trusts nothing of the user's staging until its own copy has passed the manifest
// pinned into this program.

#include "internal/desktopinstall/install_cli.h"

#include "cmd/desktop-install/manifest_pin.h"

#include <iostream>

static_assert(desktopinstall::kManifestPin.size() == 64, "the manifest pin is a SHA-256 digest");

int main(int, char **)
{
    // The helper's work is not in this program yet; it refuses rather than run anything.
    std::cerr << "halcyra-install-helper: not available\n";
    return 1;
}
