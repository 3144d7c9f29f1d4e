// halcyra-testbed-server: see server.h. Prints "listening <origin>" once it serves.

#include "internal/platform/service_host.h"
#include "testbed/server/server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("halcyra-testbed-server");

    QCommandLineParser parser;
    parser.setApplicationDescription("Stand-in for the outside server, for tests and the demo.");
    parser.addHelpOption();
    const QCommandLineOption port("port", "Port on 127.0.0.1 (0: any free port).", "port", "0");
    const QCommandLineOption https("https", "Serve HTTPS with the build's test certificate.");
    const QCommandLineOption cert("cert", "Certificate chain (PEM) for HTTPS.", "file");
    const QCommandLineOption key("key", "Private key (PEM) for HTTPS.", "file");
    const QCommandLineOption catalogKey(
        "catalog-key", "Ed25519 key (PEM) of the update catalog.", "file");
    const QCommandLineOption seed("seed", "State to start from (JSON).", "file");
    const QCommandLineOption save("save", "Write the state here after every change.", "file");
    const QCommandLineOption control("control", "Serve the control API under /testbed/.");
    const QCommandLineOption reportLimit(
        "report-limit", "Largest diagnostic report in bytes (default 524288).", "bytes");
    parser.addOptions({port, https, cert, key, catalogKey, seed, save, control, reportLimit});
    parser.process(app);

    testbed::ServerOptions options;
    bool ok = true;
    // ok is false for text that is not an unsigned number, which ends the program with status 2.
    options.port = static_cast<quint16>(parser.value(port).toUInt(&ok));
    if (!ok) {
        std::fprintf(stderr, "invalid --port\n");
        return 2;
    }
    // Folder of the build's generated key files, fixed at compile time.
    const QString keyDir = QStringLiteral(HALCYRA_TESTBED_KEY_DIR);
    if (parser.isSet(https)) {
        options.certificateFile = keyDir + "/server_cert.pem";
        options.keyFile = keyDir + "/server_key.pem";
    }
    // An explicit --cert or --key replaces the --https defaults even when only one is given. The
    // front end then serves plain HTTP, because TLS needs both.
    if (parser.isSet(cert) || parser.isSet(key)) {
        options.certificateFile = parser.value(cert);
        options.keyFile = parser.value(key);
    }
    options.catalogKeyFile = parser.value(catalogKey);
    // The catalog key falls back to the generated one only when that file exists.
    if (options.catalogKeyFile.isEmpty() && QFile::exists(keyDir + "/catalog_signing_key.pem"))
        options.catalogKeyFile = keyDir + "/catalog_signing_key.pem";
    options.seedFile = parser.value(seed);
    options.saveFile = parser.value(save);
    options.control = parser.isSet(control);
    // Parsed only when given, so the server's own default stays otherwise.
    if (parser.isSet(reportLimit)) {
        options.reportLimit = parser.value(reportLimit).toLongLong(&ok);
        if (!ok) {
            std::fprintf(stderr, "invalid --report-limit\n");
            return 2;
        }
    }

    // SIGTERM leaves the event loop, so the server ends as it started: tests end it so and check
    // its exit status (a sanitizer's report at exit included).
    auto stopWatch = platform::ServiceHost::watchStop([] { QCoreApplication::quit(); });
    // Stops with status 1 before the server starts if the stop watch cannot be set up.
    if (!stopWatch) {
        std::fprintf(stderr, "halcyra-testbed-server: %s\n", stopWatch.error().describe().c_str());
        return 1;
    }

    testbed::Server server(options);
    if (auto started = server.start(); !started) {
        std::fprintf(stderr, "halcyra-testbed-server: %s\n", started.error().describe().c_str());
        return 1;
    }
    // Flushed at once, so a parent reading stdout sees the origin line without waiting on
    // buffering.
    std::printf("listening %s\n", server.origin().c_str());
    std::fflush(stdout);
    // Runs until the stop watch quits the loop, and the loop's return value becomes the exit
    // status.
    return app.exec();
}
