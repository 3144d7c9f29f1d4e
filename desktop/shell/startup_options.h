#pragma once

// The application's command line. Every option is matched exactly anywhere on the line; an
// option that takes a value takes the next argument whatever it looks like; the first
// occurrence counts; unknown arguments are ignored.

#include "desktop/shell/failure.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace desktop {

// Exit statuses of HalcyraRemote.
constexpr int kExitNormal = 0;
constexpr int kExitStartupCheckFailed = 1;
constexpr int kExitNoSealedLog = 2;
// Start-up ended by a failure (fatal handler, owner-panel frame, missing report path).
constexpr int kExitAbnormal = 70;

struct StartupOptions
{
    bool handoffRelaunch = false; // only as the very first argument
    std::vector<std::string> handoffArguments;
    bool startupCheck = false;
    std::optional<std::string> startupCheckReport; // none when the option was the last argument
    std::optional<std::string> launcherHandoffEvent;
    bool diagnosticsCheck = false;
    bool applyUpdate = false;
    bool ownerPanel = false;
    std::optional<std::string> server;
    bool background = false; // after the rules of --show-after-update and --apply-update
};

StartupOptions ParseStartupOptions(const std::vector<std::string> &args);

// The owner panel's start-up frame {server, owner_url, background}.
struct OwnerPanelStart
{
    std::string server;
    std::string ownerUrl;
    bool background = false;
};

// Reads one frame from fd within the time limit. Fails when no complete frame arrives in time,
// the stream ends first, the frame is broken, or server or owner_url is missing or not text.
Outcome<OwnerPanelStart> ReadOwnerPanelFrame(int fd, std::chrono::milliseconds limit);

} // namespace desktop
