#pragma once

// What an engine needs of its process: a way to write one frame on standard output and a way to
// end the process's event loop with an exit code. The programs wire these to the real standard
// output and QCoreApplication; nothing else of the process is touched by the engines.

#include "internal/base/json.h"
#include "internal/base/result.h"

#include <QUrl>

#include <functional>
#include <optional>
#include <string>

namespace testbed {

struct EngineIo
{
    std::function<base::Status(const base::json::Value &frame)> send;
    std::function<void(int code)> exit;
    // One line of diagnostics (standard error, which the product discards).
    std::function<void(const std::string &line)> log;
    // The descriptor the frames go out on, for the faults that act on it.
    int outputFd = -1;
};

// An engine as its program drives it: one message from standard input at a time.
class Engine
{
public:
    virtual ~Engine() = default;
    virtual void handle(const base::json::Value &message) = 0;
};

// The string under key, or nothing when it is missing or not a string.
std::optional<std::string> StringField(const base::json::Value &object, const char *key);

// A signalling address as the engines are given it: "ws://127.0.0.1:<port>" with no path
// (a lone "/" is tolerated), nothing else.
std::optional<QUrl> LoopbackSignalUrl(const std::string &text);

} // namespace testbed
