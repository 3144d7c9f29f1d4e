#pragma once

// The sessions at the console seat: which one is active, whose it is and what its desktop
// needs (home, display, run folder). The service's worker runs in the active session and admits
// its user to the control socket.
//
// Production asks logind: the active session of seat0 whose class is "user" (a greeter is
// nobody's); a session whose name is not decimal counts as none, since sessions are numbers
// everywhere else. Testing builds read <HALCYRA_TEST_ROOT>/run/halcyra-test/seat0.json instead
// when it exists:
//   {"active": 2, "sessions": [{"id": 2, "uid": 1000, "home": "/home/a",
//                               "environment": {"DISPLAY": ":5", "XDG_RUNTIME_DIR": "/run/u"}}]}
//
// Logic takes a ConsoleSessions& so tests can hand it their own. Thread-safe; watch() must be
// called on a thread with a Qt event loop, and its callback runs there.

#include "internal/base/result.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace platform {

using Environment = std::map<std::string, std::string>;

// Ends the notifications when destroyed.
class ConsoleWatch
{
public:
    virtual ~ConsoleWatch() = default;
};

class ConsoleSessions
{
public:
    virtual ~ConsoleSessions() = default;

    // The active user session of the console seat; 0 when there is none.
    virtual std::int64_t activeConsoleSession() const = 0;
    // The user id of a session. Error "no such session".
    virtual base::Result<std::uint32_t> sessionUser(std::int64_t session) const = 0;
    // HOME, USER, SHELL from the user database, the session's run folder (XDG_RUNTIME_DIR),
    // its display (DISPLAY) and the session leader's XAUTHORITY when set. Errors: "no such
    // session", "unknown user".
    virtual base::Result<Environment> sessionEnvironment(std::int64_t session) const = 0;
    // Calls onChange whenever the seat's sessions may have changed.
    virtual base::Result<std::unique_ptr<ConsoleWatch>> watch(std::function<void()> onChange) = 0;
};

ConsoleSessions &SystemConsoleSessions();

// The testing seat file, or empty when this build reads none or the file does not exist.
std::string testSeatFile();

// The session id that a logind session name stands for: decimal only, else 0.
std::int64_t ParseSessionName(const std::string &name);

} // namespace platform
