#pragma once

// What the test environment asks of an engine, read from environment variables so that the
// programs that start the engines (the host agent, the core) need not know about them.
//
//   BRISKO_HOST_FAULT, BRISKO_CLIENT_FAULT   comma-separated fault switches (below)
//   BRISKO_HOST_INPUT_LOG                    file the host appends every input event to (JSON
//   lines) BRISKO_HOST_CLIPBOARD                    clipboard text the host offers once a
//   controller connects BRISKO_HOST_VIDEO                        picture size and rate,
//   "<width>x<height>@<fps>"
//
// Fault switches:
//   no-auth            open the signalling connection but never authenticate on it
//   exit-early         exit with code 3 on hello, before answering anything
//   error-event        report an error event (errorCode TEST_FAULT) instead of connecting
//   flood              send 1000 extra payloads as soon as the signalling connection is up
//   wrong-access-code  host: confirm a wrong access code to its device interface;
//                      client: present a wrong access code to the host
//   silent-hello       client: leave hello unanswered
//   closed-input       client: close standard input on hello, before answering it; run on
//   lingering-output   client: on hello, leave a process in a group of its own (out of reach
//                      of a kill of the engine's group) that holds the engine's output open; its
//                      pid goes to lingering-output.pid in the working folder. On SIGTERM, or
//                      after 60 s, it writes one error event (errorCode LINGERING) and exits

#include "internal/base/result.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace testbed {

struct Faults
{
    bool noAuth = false;
    bool exitEarly = false;
    bool errorEvent = false;
    bool flood = false;
    bool wrongAccessCode = false;
    bool silentHello = false; // hello gets no answer
    bool closedInput = false; // nothing written after hello reaches the engine
    bool lingeringOutput = false; // the output outlives the engine
};

inline constexpr int kFloodPayloads = 1000;
inline constexpr int kExitEarlyCode = 3;

struct VideoSettings
{
    int width = 320;
    int height = 240;
    int fps = 10;
};

struct HostSettings
{
    Faults faults;
    VideoSettings video;
    std::string inputLog;
    std::string clipboard;
};

struct ClientSettings
{
    Faults faults;
};

// An unknown switch is an error ("unknown fault <name>"), so that a misspelt test setting fails
// loudly instead of testing nothing. Empty entries are ignored.
base::Result<Faults> ParseFaults(std::string_view list);
// Width and height even, 2 to 640 by 2 to 480 (a frame must fit one peer message); fps 1 to 60.
base::Result<VideoSettings> ParseVideo(std::string_view sizeAndRate);

using EnvLookup = std::function<std::optional<std::string>(const char *name)>;
EnvLookup ProcessEnvironment();

base::Result<HostSettings> HostSettingsFrom(const EnvLookup &env);
base::Result<ClientSettings> ClientSettingsFrom(const EnvLookup &env);

} // namespace testbed
