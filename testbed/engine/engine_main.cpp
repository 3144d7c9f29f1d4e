#include "testbed/engine/engine_main.h"

#include "testbed/engine/stdio_channel.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace testbed {
namespace {

int g_signalPipe[2] = {-1, -1};

void onTerminationSignal(int)
{
    const char byte = 1;
    (void)!::write(g_signalPipe[1], &byte, 1);
}

} // namespace

int RunEngine(int argc, char **argv, const char *name, const EngineFactory &make)
{
    std::signal(SIGPIPE, SIG_IGN);
    // Frames only on the real standard output; stray prints go to standard error.
    const int frameOut = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (frameOut < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
        return 1;

    // Qt's own poll loop wakes for a frame with fewer steps than the GLib one: it takes about a
    // tenth off a pointer event's way through both engines. The engines use nothing of GLib.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    const auto log
        = [name](const std::string &line) { std::fprintf(stderr, "%s: %s\n", name, line.c_str()); };

    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return 1;
    QSocketNotifier termination(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&termination, &QSocketNotifier::activated, &app, [&app] { app.exit(0); });
    std::signal(SIGTERM, onTerminationSignal);
    std::signal(SIGINT, onTerminationSignal);

    StdioChannel channel(STDIN_FILENO, frameOut);
    bool exiting = false;
    EngineIo io;
    io.send = [&channel](const base::json::Value &frame) { return channel.send(frame); };
    io.exit = [&app, &exiting](int code) {
        if (!std::exchange(exiting, true))
            app.exit(code);
    };
    io.log = log;
    io.outputFd = frameOut;

    auto engine = make(io);
    if (!engine) {
        log(engine.error().describe());
        return 2;
    }
    channel.start(
        [&engine, &exiting](base::json::Value frame) {
            if (!exiting)
                (*engine)->handle(frame);
        },
        [&io, &log](base::Status end) {
            if (!end)
                log("standard input: " + end.error().describe());
            io.exit(end ? 0 : 1);
        });
    const int code = app.exec();
    engine->reset();
    return code;
}

} // namespace testbed
