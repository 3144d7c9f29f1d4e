#pragma once

// The owner's service monitor wired to the overlay as the core's main wires it, with the control
// socket, the clock and the identity of a test.

#include "internal/desktopcore/owner_service.h"
#include "internal/desktopcore/owner_service_test_support.h"
#include "internal/hostui/hostui.h"

namespace hostui {

inline desktopcore::ServiceControlOptions overlayMonitorOptions(
    desktopcore::ownerfakes::FakePipe &pipe, base::Clock &clock, platform::Identity &identity)
{
    desktopcore::ServiceControlOptions options;
    options.call = pipe.call();
    options.clock = &clock;
    options.identity = &identity;
    options.show = Show;
    options.setChatURL = SetChatURL;
    options.ensureIncomingChat = EnsureIncomingChat;
    return options;
}

} // namespace hostui
