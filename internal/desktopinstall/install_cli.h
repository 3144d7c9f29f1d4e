#pragma once

// The command line of halcyra-install: its modes, its usage text, where its payload lies and
// how a failure leaves it.

#include "internal/base/io.h"
#include "internal/base/result.h"
#include "internal/desktopinstall/failure.h"

#include <string>

namespace desktopinstall {

enum class InstallerMode : unsigned char { Install, VerifyPayload, ServiceUpdate, Usage };

// No option: Install; "--verify-payload" or "--service-update" (one dash does as well): that
// mode. Anything else, or more than one option: Usage.
InstallerMode parseInstallerMode(int argc, const char *const *argv);

// The usage with each option's help text.
std::string installerUsage();

// The payload root: the folder above the one that holds the running program. Empty when the
// program's own path cannot be read.
std::string installerPayloadRoot();

// The failure frame {"failure": record} on writer.
base::Status writeFailureFrame(base::ByteWriter &writer, const Failure &failure);

} // namespace desktopinstall
