// halcyra-testbed-host: brings up a host for tests and developers with one command. It enrols
// with the server the first time (the identity is kept in the state folder), then keeps the
// host's signalling connection, starting it again a second after each end, until SIGINT or
// SIGTERM. It prints one JSON line when the identity is ready, {"device_id": ...}, and one per
// status word of the connection, {"status": ...}, and one with the owner's chat address of each
// accepted session, {"chat_url": ...}; errors go to standard error.
//
// The host counts as paused while a file named "paused" exists in the state folder: session
// requests are then refused with HOST_PAUSED and the server hears the host's paused status.
// Tests create and remove the file to pause and resume the host.

#include "internal/agent/enroll.h"
#include "internal/agent/host.h"
#include "internal/agent/identity.h"
#include "internal/agent/passwords.h"
#include "internal/base/cancel.h"
#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/platform/data_protection.h"
#include "internal/sessionchat/local_endpoint.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

std::atomic<bool> g_stop = false;

void onSignal(int)
{
    g_stop = true;
}

void printLine(const std::string &key, const std::string &value)
{
    std::string line;
    base::json::Writer w(line);
    w.beginObject();
    w.field(key, value);
    w.endObject();
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

struct Settings
{
    std::string server;
    std::string state;
    std::string engine;
    std::string password;
    std::string name;
    QString roots;
};

QCoro::Task<int> serve(Settings settings, base::CancellationToken stop)
{
    auto identity = agent::LoadIdentity(settings.state);
    if (!identity && !agent::isMissingFile(identity.error())) {
        std::fprintf(stderr, "identity: %s\n", identity.error().describe().c_str());
        co_return 1;
    }
    if (!identity) {
        if (settings.password.empty()) {
            std::fprintf(stderr, "a new host needs --password\n");
            co_return 2;
        }
        agent::EnrollSettings enroll;
        enroll.rootCertificatesFile = settings.roots;
        auto enrolled = co_await agent::EnrollTLS(stop, settings.server, enroll);
        if (!enrolled) {
            std::fprintf(stderr, "enrolment: %s\n", enrolled.error().describe().c_str());
            co_return 1;
        }
        identity = std::move(*enrolled);
        identity->displayName = settings.name;
    }
    if (!settings.password.empty())
        identity->unattendedPassword = settings.password;
    if (auto s = agent::ValidateAccessPassword(identity->unattendedPassword); !s) {
        std::fprintf(stderr, "password: %s\n", s.error().describe().c_str());
        co_return 2;
    }
    if (auto s = agent::saveIdentity(settings.state, platform::ProtectionScope::User, *identity);
        !s) {
        std::fprintf(stderr, "identity: %s\n", s.error().describe().c_str());
        co_return 1;
    }
    printLine("device_id", identity->deviceId);

    agent::Options options;
    options.Server = settings.server;
    options.Engine = settings.engine;
    options.StateDir = settings.state;
    options.Identity = *identity;
    options.Status = [](std::string_view word) { printLine("status", std::string(word)); };
    options.Available = [paused = std::filesystem::path(settings.state) / "paused"] {
        std::error_code ec;
        return !std::filesystem::exists(paused, ec);
    };
    // The owner's side of each session's chat, as a loopback page and API.
    options.Chat = [](base::CancellationToken session,
                       std::shared_ptr<sessionchat::Session> chat) {
        auto url = sessionchat::ServeLocal(std::move(session), std::move(chat));
        if (url)
            printLine("chat_url", *url);
        else
            std::fprintf(stderr, "chat: %s\n", url.error().describe().c_str());
    };
    if (!settings.roots.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setProtocol(QSsl::TlsV1_2OrLater);
        tls.setCaCertificates(QSslCertificate::fromPath(settings.roots));
        options.TLSConfig = tls;
    }
    while (!stop.isCanceled()) {
        base::Status ended = co_await agent::Run(stop, options);
        if (stop.isCanceled())
            break;
        std::fprintf(stderr, "connection ended: %s\n", ended.error().describe().c_str());
        printLine("status", "OFFLINE");
        co_await base::SystemClock().sleep(std::chrono::seconds(1), stop);
    }
    co_return 0;
}

QCoro::Task<> runAndQuit(Settings settings, base::CancellationToken stop, int &code)
{
    code = co_await serve(std::move(settings), stop);
    QCoreApplication::exit(code);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("halcyra-testbed-host");

    QCommandLineParser parser;
    parser.setApplicationDescription("A host for tests and the demo, against the testbed server.");
    parser.addHelpOption();
    const QCommandLineOption server("server", "Server origin.", "origin");
    const QCommandLineOption state("state", "Host state folder (identity, sessions).", "folder");
    const QCommandLineOption engine("engine", "Host engine executable.", "path",
        QStringLiteral(HALCYRA_ENGINE_DIR "/brisko_host"));
    const QCommandLineOption password(
        "password", "Access password (required the first time).", "password");
    const QCommandLineOption name("name", "Computer name shown in chats.", "name", "Testbed host");
    const QCommandLineOption roots("ca", "Trust only these roots (PEM) for HTTPS.", "file");
    parser.addOptions({server, state, engine, password, name, roots});
    parser.process(app);
    if (!parser.isSet(server) || !parser.isSet(state)) {
        std::fprintf(stderr, "--server and --state are required\n");
        return 2;
    }

    Settings settings;
    settings.server = parser.value(server).toStdString();
    settings.state = parser.value(state).toStdString();
    settings.engine = parser.value(engine).toStdString();
    settings.password = parser.value(password).toStdString();
    settings.name = parser.value(name).toStdString();
    settings.roots = parser.value(roots);

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGPIPE, SIG_IGN);
    base::CancellationToken stop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (g_stop)
            stop.cancel();
    });
    poll.start(100);

    int code = 0;
    QTimer::singleShot(0, [&] { runAndQuit(settings, stop, code); });
    const int loop = app.exec();
    return code ? code : loop;
}
