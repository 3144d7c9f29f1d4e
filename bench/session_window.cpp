// Frames a real session window displays per second, beside the frame reader alone on the same
// shared-memory sections (1920 x 1080 and 3840 x 2160, written by the testbed's writer), in a
// 1280 x 850 window: scaled to fit (the default) and at actual size. A frame counts as displayed
// once the window took it (its paint step) and its Screen then drew it. Prints one line per size
// and mode with both rates and their ratio (goal: 0.8 or more). On an X server when DISPLAY is
// set, else offscreen.

#include "bench/input_log_watcher.h"
#include "bench/session_host.h"
#include "bench/window_session.h"
#include "desktop/session/remote_window.h"
#include "desktop/session/session_widgets.h"
#include "desktop/shell/core_bridge.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/shell/native_frames.h"
#include "internal/base/native_frame.h"
#include "internal/platform/test_env.h"
#include "internal/platform/x11_test_support.h"
#include "testbed/engine/video_frames.h"
#include "tests/support/child_process.h"
#include "tests/support/e2e_util.h"
#include "tests/support/host_core.h"
#include "tests/support/private_env.h"
#include "tests/support/testbed_server.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMouseEvent>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Value = base::json::Value;
using desktop::RemoteWindow;

QCoro::Task<desktop::Outcome<Value>> accept(std::string, Value)
{
    co_return Value {{"result", Value::object()}};
}

// Frames as an engine sends them: the next one is written and announced as soon as the window
// has taken the previous one (its paint step), so the next read may run while the window draws.
// A frame counts as displayed when the Screen drew it; frames replaced before they were drawn
// do not count. The writer's copying (done in another process in a real session) is left out
// of the time.
struct Rate
{
    double fps = 0;
    int displayed = 0;
    int frames = 0;
};

Rate windowRate(RemoteWindow &view, testbed::SharedFrameWriter &writer,
    const std::vector<testbed::Picture> &pictures, int frames)
{
    auto *screen = view.findChild<desktop::SessionScreen *>(QStringLiteral("Screen"));
    const Value ready {{"type", "native"},
        {"message", {{"type", "videoFrameReady"}, {"sharedMemoryName", writer.name()}}}};
    qint64 writing = 0;
    int next = 0;
    const auto announce = [&] {
        QElapsedTimer timer;
        timer.start();
        if (!writer.publish(pictures[std::size_t(next) % pictures.size()], std::uint32_t(next + 1)))
            std::exit(1);
        writing += timer.nsecsElapsed();
        ++next;
        view.Receive(ready);
    };
    int stepped = 0;
    int shownAtLastStep = 0;
    view.FrameReady = [&] {
        ++stepped;
        shownAtLastStep = screen->FramesShown();
        if (next < frames)
            announce();
    };
    const int shownBefore = screen->FramesShown();
    QElapsedTimer timer;
    timer.start();
    announce();
    while (stepped < frames || screen->FramesShown() == shownAtLastStep)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const qint64 busy = timer.nsecsElapsed() - writing;
    view.FrameReady = nullptr;
    Rate rate;
    rate.frames = frames;
    rate.displayed = screen->FramesShown() - shownBefore;
    rate.fps = rate.displayed / (double(busy) / 1e9);
    return rate;
}

// The same sections read one after another into one reused buffer, as the window's worker
// reads them; the first read (which allocates) is not timed, as the window's warm-up is not.
double readerRate(
    testbed::SharedFrameWriter &writer, const std::vector<testbed::Picture> &pictures, int frames)
{
    std::vector<std::uint8_t> buffer;
    qint64 busy = 0;
    for (int i = -1; i < frames; ++i) {
        const std::size_t picture = std::size_t(i + 1) % pictures.size();
        if (!writer.publish(pictures[picture], std::uint32_t(i + 2)))
            std::exit(1);
        QElapsedTimer timer;
        timer.start();
        auto frame = desktop::NativeFrames::Read(writer.name(), &buffer);
        if (i >= 0)
            busy += timer.nsecsElapsed();
        if (!frame || !frame->Consistent)
            std::exit(1);
        buffer = std::move(frame->Bgra);
    }
    return frames / (double(busy) / 1e9);
}

// Both sides measured in turns, several times, so that a change in the machine's load meets
// both alike; the medians are compared.
void frameRates()
{
    constexpr int kTrials = 5;
    const QString platform = QGuiApplication::platformName();
    for (const auto &[width, height, frames] :
        {std::tuple {1920, 1080, 200}, std::tuple {3840, 2160, 60}}) {
        auto writer = testbed::SharedFrameWriter::Create(width, height);
        if (!writer)
            std::exit(1);
        std::vector<testbed::Picture> pictures;
        for (std::uint32_t i = 0; i < 4; ++i)
            pictures.push_back(testbed::RenderSyntheticPicture(width, height, i));
        for (const QString &mode : {QStringLiteral("fit"), QStringLiteral("actual")}) {
            RemoteWindow view(RemoteWindow::Services {accept}, "client_000000000001",
                "000000000001", QStringLiteral("bench"));
            view.ScaleMode = mode;
            view.OpenMode(QStringLiteral("desktop"));
            view.HostWindow()->resize(1280, 850);
            view.Receive(Value {{"type", "native"}, {"message", {{"type", "onHostConnected"}}}});
            QCoreApplication::processEvents();
            windowRate(view, **writer, pictures, 10); // first bitmaps and warm caches
            std::vector<double> window, reader;
            int displayed = 0;
            for (int trial = 0; trial < kTrials; ++trial) {
                const Rate shown = windowRate(view, **writer, pictures, frames);
                window.push_back(shown.fps);
                displayed += shown.displayed;
                reader.push_back(readerRate(**writer, pictures, frames));
            }
            auto *screen = view.findChild<desktop::SessionScreen *>(QStringLiteral("Screen"));
            const QRect drawn
                = screen->ImageRect().intersected(screen->visibleRegion().boundingRect());
            const double shown = bench::Median(window);
            const double read = bench::Median(reader);
            std::printf("session_window %dx%d %s (%s, drawn %dx%d; medians of %d runs): window "
                        "%.1f fps (%d of %d frames displayed), reader %.1f fps, ratio %.2f\n",
                width, height, qPrintable(mode), qPrintable(platform), drawn.width(),
                drawn.height(), kTrials, shown, displayed, frames * kTrials, read, shown / read);
            std::fflush(stdout);
            view.Closed = nullptr;
        }
    }
}

// --- Input latency.

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWarmUpEvents = 20;

using bench::die;
using bench::Session;

double micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

bench::InputLogWatcher::Match record(const char *type, const char *eventType)
{
    return [type, eventType](const Value &r) {
        return testsupport::TextOf(r, "type") == type
            && testsupport::TextOf(r, "eventType") == eventType;
    };
}

// From an event posted to the Viewport to the host engine's record of it. Each press is
// followed by its release (untimed), so that nothing stays held.
struct InputSamples
{
    std::vector<double> key;
    std::vector<double> mouse;
};

InputSamples windowLatencies(Session &session, int events)
{
    bench::InputLogWatcher log(session.inputFolder(), "input.jsonl", [] {
        QMetaObject::invokeMethod(
            qApp, [] {}, Qt::QueuedConnection);
    });
    QWidget *viewport = session.window().findChild<QWidget *>(QStringLiteral("Viewport"));
    QWidget *screen = session.window().findChild<QWidget *>(QStringLiteral("Screen"));
    const QPoint centre = screen->mapTo(viewport, screen->rect().center());
    const auto timed = [&](QEvent *event, const bench::InputLogWatcher::Match &match) {
        const std::size_t from = log.size();
        const auto start = Clock::now();
        QCoreApplication::postEvent(viewport, event);
        std::optional<Clock::time_point> recorded;
        if (!Session::waitUntil(
                [&] { return (recorded = log.find(match, from)).has_value(); }, 10s))
            die("an input event never reached the host's input log");
        return micros(*recorded - start);
    };
    const auto key = [&](QEvent::Type type) {
        // The X keycode of "a"; the window sends the host scan code 0x1E.
        return new QKeyEvent(type, Qt::Key_A, Qt::NoModifier, 38, 0x61, 0, QStringLiteral("a"));
    };
    const auto mouse = [&](QEvent::Type type, int i) {
        const QPointF at(centre.x() + (i % 64) - 32, centre.y());
        return new QMouseEvent(type, at, viewport->mapToGlobal(at), Qt::LeftButton,
            type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    };
    InputSamples samples;
    for (int i = -kWarmUpEvents; i < events; ++i) {
        const double k = timed(key(QEvent::KeyPress), record("keyboardEvent", "press"));
        timed(key(QEvent::KeyRelease), record("keyboardEvent", "release"));
        const double m = timed(mouse(QEvent::MouseButtonPress, i), record("mouseEvent", "press"));
        timed(mouse(QEvent::MouseButtonRelease, i), record("mouseEvent", "release"));
        if (i >= 0) {
            samples.key.push_back(k);
            samples.mouse.push_back(m);
        }
    }
    return samples;
}

// The reference: the same requests through four relay processes linked pipe, pipe, loopback
// TCP, pipe, the last appending each frame as a line to a log watched the same way.
InputSamples echoLatencies(const std::string &folder, int events)
{
    const std::string relay = BENCH_RELAY_PATH;
    const std::string portFile = folder + "/port";
    testsupport::ChildProcess far;
    if (!far.start("/bin/sh",
            {"-c", "\"$0\" receive \"$1\" | \"$0\" record \"$2\"", relay, portFile,
                folder + "/echo.jsonl"}))
        die("cannot start the relays");
    const std::string port = bench::RelayPort(portFile);
    if (port.empty())
        die("the receiving relay named no port");
    bench::InputLogWatcher log(folder, "echo.jsonl");
    testsupport::ChildProcess near;
    if (!near.start("/bin/sh", {"-c", "\"$0\" pipe | \"$0\" send \"$1\"", relay, port}))
        die("cannot start the relays");
    base::FdWriter writer(near.stdinFd());
    int id = 0;
    const auto timed = [&](Value message) {
        const Value request {{"connection", "client_000000000001"}, {"message", std::move(message)},
            {"id", ++id}, {"command", "native"}};
        const std::size_t from = log.size();
        const auto start = Clock::now();
        if (!base::WriteNative(writer, request))
            die("the relays stopped");
        const auto recorded = log.waitFor([](const Value &) { return true; }, from, 10s);
        if (!recorded)
            die("a frame never came through the relays");
        return micros(*recorded - start);
    };
    const auto key = [](const char *eventType) {
        return Value {{"type", "keyboardEvent"}, {"eventType", eventType}, {"nativeScanCode", 0x1E},
            {"lockStates", 0}};
    };
    const auto mouse = [](const char *eventType, int x) {
        return Value {{"type", "mouseEvent"}, {"eventType", eventType}, {"x", x}, {"y", 540},
            {"button", 1}, {"wheelDeltaX", 0}, {"wheelDeltaY", 0}};
    };
    InputSamples samples;
    for (int i = -kWarmUpEvents; i < events; ++i) {
        const double k = timed(key("press"));
        timed(key("release"));
        const double m = timed(mouse("press", 960 + i % 64));
        timed(mouse("release", 960 + i % 64));
        if (i >= 0) {
            samples.key.push_back(k);
            samples.mouse.push_back(m);
        }
    }
    near.closeStdin();
    near.wait();
    far.wait();
    return samples;
}

void inputLatency(int events)
{
    InputSamples ours;
    {
        Session session;
        ours = windowLatencies(session, events);
    }
    testsupport::TempFolder folder {"halcyra-bench-echo-"};
    const InputSamples echo = echoLatencies(folder.path(), events);
    const auto line = [&](const char *what, const std::vector<double> &a,
                          const std::vector<double> &b) {
        const bench::Latencies window = bench::Summarise(a);
        const bench::Latencies reference = bench::Summarise(b);
        std::printf("session_window %s posted to Viewport to the host's input record (%d events): "
                    "median %.1f us, p99 %.1f us; framed echo through pipe, pipe, loopback TCP, "
                    "pipe: median %.1f us, p99 %.1f us; ratio %.3f (median), %.3f (p99)\n",
            what, events, window.median, window.p99, reference.median, reference.p99,
            reference.median / window.median, reference.p99 / window.p99);
    };
    line("key press", ours.key, echo.key);
    line("mouse press", ours.mouse, echo.mouse);
}

} // namespace

int main(int argc, char **argv)
{
    bench::WindowBenchApp app(argc, argv);
    frameRates();
    try {
        inputLatency(200);
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "session_window: %s\n", failure.what());
        return 1;
    }
    return 0;
}
