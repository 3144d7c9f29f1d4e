// Frames a real session window displays per second, beside the frame reader alone on the same
// shared-memory sections (1920 x 1080 and 3840 x 2160, written by the testbed's writer). A frame
// counts as displayed once the window painted it and its Screen repainted. Prints one line per
// size with both rates and their ratio (goal: 0.8 or more).

#include "desktop/session/remote_window.h"
#include "desktop/session/session_widgets.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/shell/native_frames.h"
#include "testbed/engine/video_frames.h"

#include <QApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>

namespace {

using Value = base::json::Value;
using desktop::RemoteWindow;

QCoro::Task<desktop::Outcome<Value>> accept(std::string, Value)
{
    co_return Value {{"result", Value::object()}};
}

// Reads and paints one announced frame after another; frames per second.
double windowRate(RemoteWindow &view, testbed::SharedFrameWriter &writer,
    const std::vector<testbed::Picture> &pictures, int frames)
{
    auto *screen = view.findChild<desktop::SessionScreen *>(QStringLiteral("Screen"));
    int painted = 0;
    view.FrameReady = [&] { ++painted; };
    const Value ready {{"type", "native"},
        {"message", {{"type", "videoFrameReady"}, {"sharedMemoryName", writer.name()}}}};
    qint64 busy = 0;
    for (int i = 0; i < frames; ++i) {
        if (!writer.publish(pictures[std::size_t(i) % pictures.size()], std::uint32_t(i + 1)))
            std::exit(1);
        const int paints = screen->Paints();
        QElapsedTimer timer;
        timer.start();
        view.Receive(ready);
        while (painted <= i || screen->Paints() == paints)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        busy += timer.nsecsElapsed();
    }
    return frames / (double(busy) / 1e9);
}

double readerRate(
    testbed::SharedFrameWriter &writer, const std::vector<testbed::Picture> &pictures, int frames)
{
    std::vector<std::uint8_t> buffer;
    qint64 busy = 0;
    for (int i = 0; i < frames; ++i) {
        if (!writer.publish(pictures[std::size_t(i) % pictures.size()], std::uint32_t(i + 1)))
            std::exit(1);
        QElapsedTimer timer;
        timer.start();
        auto frame = desktop::NativeFrames::Read(writer.name(), std::move(buffer));
        busy += timer.nsecsElapsed();
        if (!frame || !frame->Consistent)
            std::exit(1);
        buffer = std::move(frame->Bgra);
    }
    return frames / (double(busy) / 1e9);
}

} // namespace

int main(int argc, char **argv)
{
    if (!std::getenv("DISPLAY"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    desktop::DesktopPreferences::UseEphemeral();
    for (const auto &[width, height, frames] :
        {std::tuple {1920, 1080, 120}, std::tuple {3840, 2160, 40}}) {
        auto writer = testbed::SharedFrameWriter::Create(width, height);
        if (!writer)
            return 1;
        std::vector<testbed::Picture> pictures;
        for (std::uint32_t i = 0; i < 4; ++i)
            pictures.push_back(testbed::RenderSyntheticPicture(width, height, i));
        RemoteWindow view(RemoteWindow::Services {accept}, "client_000000000001", "000000000001",
            QStringLiteral("bench"));
        view.OpenMode(QStringLiteral("desktop"));
        view.HostWindow()->resize(1280, 850);
        view.Receive(Value {{"type", "native"}, {"message", {{"type", "onHostConnected"}}}});
        QCoreApplication::processEvents();
        windowRate(view, **writer, pictures, 5); // first bitmap and warm caches
        const double shown = windowRate(view, **writer, pictures, frames);
        const double read = readerRate(**writer, pictures, frames);
        std::printf("session_window %dx%d: window %.1f fps, reader %.1f fps, ratio %.2f\n", width,
            height, shown, read, shown / read);
        view.Closed = nullptr;
    }
    return 0;
}
