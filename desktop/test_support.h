#pragma once

// Helpers shared by the application's tests: private folders and environments, waiting on the
// event loop with a safety limit, opening sealed log lines with the generated test key, a
// private X server for a test program's own application, and the README's pictures.

#include "desktop/shell/desktop_preferences.h"
#include "internal/base/json.h"
#include "internal/platform/test_env.h"

#include <QString>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class QWidget;

namespace platform {
class PrivateXServer;
}

namespace desktop::testing {

// A private HOME with its own XDG folders, set for the life of the object.
class PrivateHome
{
public:
    PrivateHome();
    std::string path() const { return m_dir.path().toStdString(); }
    std::string configHome() const { return path() + "/config"; }
    std::string dataHome() const { return path() + "/data"; }

private:
    QTemporaryDir m_dir;
    platform::ScopedEnv m_env;
};

// How long a wait may take before the test counts as hung. Sanitized builds run two to three
// times slower, so they wait three times as long.
constexpr std::chrono::milliseconds DefaultWaitLimit()
{
#if defined(__SANITIZE_ADDRESS__)
    return std::chrono::seconds(30);
#else
    return std::chrono::seconds(10);
#endif
}

// Fresh preferences kept in memory only, in Polish: the window tests' starting point.
inline void UsePolishTestPreferences()
{
    DesktopPreferences::ResetForTesting();
    DesktopPreferences::UseEphemeral();
    DesktopPreferences::Current().Language = "pl";
}

// Processes events until pred holds. The limit only guards against a hung test; tests never
// depend on how long something takes.
bool WaitUntil(
    const std::function<bool()> &pred, std::chrono::milliseconds limit = DefaultWaitLimit());

namespace detail {
// The result lives in shared state passed by value, not in the caller's frame: a task that
// finishes after its wait gave up must not write into a frame that has returned.
template<class T>
QCoro::Task<> RunInto(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> result)
{
    result->emplace(co_await std::move(task));
}
QCoro::Task<> RunToEnd(QCoro::Task<void> task, std::shared_ptr<bool> done);
} // namespace detail

// Runs a task to completion on the event loop; throws when it does not finish in time.
template<class T>
T Await(QCoro::Task<T> task, std::chrono::milliseconds limit = DefaultWaitLimit())
{
    auto result = std::make_shared<std::optional<T>>();
    auto started = detail::RunInto(std::move(task), result);
    if (!WaitUntil([&] { return result->has_value(); }, limit))
        throw std::runtime_error("task did not finish");
    return std::move(**result);
}

void AwaitVoid(QCoro::Task<void> task, std::chrono::milliseconds limit = DefaultWaitLimit());

std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &text);
std::vector<std::string> Lines(const std::string &text);

// Decrypts one sealed line with the generated test support key; nullopt when it cannot.
std::optional<std::string> OpenSealedLine(const std::string &line);
// Every record of a sealed log file, decrypted and parsed.
std::vector<base::json::Value> OpenLog(const std::string &path);

// The request frames the scripted core (testbed/fake-core) noted in its log, in order.
std::vector<base::json::Value> ScriptedRequestFrames(const std::string &log);
// Their commands, a host action as "host-action:<name>".
std::vector<std::string> ScriptedRequests(const std::string &log);

// The folder of built programs.
std::string BinDir();
// Places the built core and the engines' folder in `folder`, where the application looks for
// them; false when either link cannot be made.
bool LinkCoreAndEngines(const std::string &folder);

// Starts a private X server for the test program's own application and makes xcb its platform
// (QT_QPA_PLATFORM), so that its windows are real X windows, shown as a desktop without a
// compositing manager shows them. Call before the application object is made. Null, and the
// platform left as it was, when Xvfb is missing or does not start.
std::unique_ptr<platform::PrivateXServer> StartAppDisplay(const std::string &screen);

// Saves the picture of a shown window (WindowPicture) as HALCYRA_SCREENSHOT_DIR/<name>.png; does
// nothing when that variable is unset. False when the file cannot be written.
bool SaveWindowPicture(QWidget &window, const QString &name);

} // namespace desktop::testing
