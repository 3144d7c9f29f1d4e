/*
 * Implements the shared test helpers. PrivateHome points the environment at a private folder for
 * as long as the object lives. WaitUntil polls a predicate between rounds of event processing. The
 * coroutine runners mark completion in shared state that the wait polls. A sealed line is opened
 * in two stages: the RSA test key unwraps a 32-byte key with OAEP and SHA-256, then AES-GCM
 * decrypts the body. StartAppDisplay must run before the application object is made, because it
 * switches the Qt platform to xcb.
 */
#include "desktop/test_support.h"

#include "desktop/shell/diagnostic_cipher.h"
#include "desktop/testing/window_picture.h"
#include "internal/base/aes_gcm.h"
#include "internal/base/base64.h"
#include "internal/base/openssl_handles.h"
#include "internal/platform/x11_test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QWidget>
#include <QWindow>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace desktop::testing {

PrivateHome::PrivateHome()
{
    const std::string home = path();
    m_env.set("HOME", home);
    m_env.set("XDG_CONFIG_HOME", home + "/config");
    m_env.set("XDG_DATA_HOME", home + "/data");
    m_env.set("XDG_RUNTIME_DIR", std::nullopt);
    m_env.set("HALCYRA_TEST_ROOT", home + "/root");
    // The core refuses to run as root; tests run as root in CI.
    m_env.set("HALCYRA_TEST_IDENTITY", "user");
}

bool WaitUntil(const std::function<bool()> &pred, std::chrono::milliseconds limit)
{
    QElapsedTimer timer;
    timer.start();
    // The predicate is checked before any event processing, so one already true returns at once.
    // Each round processes events for at most 20 ms and then sleeps 1 ms.
    while (!pred()) {
        if (timer.elapsed() > limit.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

QCoro::Task<> detail::RunToEnd(QCoro::Task<void> task, std::shared_ptr<bool> done)
{
    co_await std::move(task);
    *done = true;
}

void AwaitVoid(QCoro::Task<void> task, std::chrono::milliseconds limit)
{
    auto done = std::make_shared<bool>(false);
    // Holding the returned task in started keeps it alive while WaitUntil drives the event loop.
    auto started = detail::RunToEnd(std::move(task), done);
    if (!WaitUntil([&] { return *done; }, limit))
        throw std::runtime_error("task did not finish");
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // A missing or unreadable file gives an empty string, not an error.
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string &path, const std::string &text)
{
    // Existing content is replaced; a write that fails is silent.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    // getline drops each newline, so "a\nb\n" gives {"a", "b"} while "a\n\nb" gives {"a", "",
    // "b"}.
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

namespace {

EVP_PKEY *testKey()
{
    // Read once per process on first use. A missing or unreadable file leaves a null handle, and
    // every later call returns null without trying again.
    static base::PkeyHandle key = [] {
        base::PkeyHandle k;
        if (FILE *f = std::fopen(HALCYRA_DIAGNOSTIC_TEST_KEY, "r")) {
            k.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
            std::fclose(f);
        }
        return k;
    }();
    return key.get();
}

} // namespace

std::optional<std::string> OpenSealedLine(const std::string &line)
{
    auto envelope = base::json::ParseObject(line);
    // Bad JSON or no test key rejects the line before any field is decoded.
    if (!envelope || !testKey())
        return std::nullopt;
    auto wrapped = base::Base64Decode(envelope->value("w", std::string()));
    auto nonce = base::Base64Decode(envelope->value("n", std::string()));
    auto data = base::Base64Decode(envelope->value("d", std::string()));
    auto tag = base::Base64Decode(envelope->value("t", std::string()));
    // All four fields (wrapped key, nonce, data, tag) must decode, or the line is rejected.
    if (!wrapped || !nonce || !data || !tag)
        return std::nullopt;

    base::PkeyContext ctx(EVP_PKEY_CTX_new(testKey(), nullptr));
    EVP_PKEY_decrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256());
    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256());
    unsigned char key[512];
    // keySize goes in as the buffer's capacity and comes back as the unwrapped length; only 32
    // bytes, an AES-256 key, is accepted below.
    std::size_t keySize = sizeof key;
    if (EVP_PKEY_decrypt(ctx.get(), key, &keySize,
            reinterpret_cast<const unsigned char *>(wrapped->data()), wrapped->size())
        <= 0)
        return std::nullopt;
    if (keySize != 32)
        return std::nullopt;

    // Both lengths are checked before AesGcmOpen reads them through raw pointers.
    if (nonce->size() != base::kAesGcmNonceBytes || tag->size() != base::kAesGcmTagBytes)
        return std::nullopt;
    // GCM plaintext is exactly as long as the ciphertext. The associated data must match what
    // DiagnosticCipher sealed with, or the tag check fails.
    std::string plain(data->size(), '\0');
    if (!base::AesGcmOpen(key, reinterpret_cast<const unsigned char *>(nonce->data()),
            {DiagnosticCipher::AssociatedData()}, *data,
            reinterpret_cast<const unsigned char *>(tag->data()),
            reinterpret_cast<unsigned char *>(plain.data())))
        return std::nullopt;
    return plain;
}

std::vector<base::json::Value> OpenLog(const std::string &path)
{
    std::vector<base::json::Value> records;
    for (const auto &line : Lines(ReadFile(path))) {
        auto plain = OpenSealedLine(line);
        // Lines that cannot be opened are skipped silently, so a log sealed with another key
        // yields an empty vector.
        if (!plain)
            continue;
        if (auto record = base::json::Parse(*plain))
            records.push_back(std::move(*record));
    }
    return records;
}

std::vector<base::json::Value> ScriptedRequestFrames(const std::string &log)
{
    std::vector<base::json::Value> out;
    for (const std::string &line : Lines(ReadFile(log))) {
        if (auto frame = base::json::Parse(line))
            out.push_back(*frame);
    }
    return out;
}

std::vector<std::string> ScriptedRequests(const std::string &log)
{
    std::vector<std::string> out;
    for (const base::json::Value &frame : ScriptedRequestFrames(log)) {
        std::string command = frame.value("command", std::string());
        // For example {"command":"host-action","name":"x"} becomes "host-action:x"; a frame
        // without a command gives "".
        if (command == "host-action")
            command += ":" + frame.value("name", std::string());
        out.push_back(command);
    }
    return out;
}

std::string BinDir()
{
    return HALCYRA_BIN_DIR;
}

bool LinkCoreAndEngines(const std::string &folder)
{
    // The second link is attempted only when the first succeeds. A file already at either target
    // makes symlink fail.
    return ::symlink((BinDir() + "/halcyra-core").c_str(), (folder + "/halcyra-core").c_str()) == 0
        && ::symlink((BinDir() + "/../engine").c_str(), (folder + "/engine").c_str()) == 0;
}

std::unique_ptr<platform::PrivateXServer> StartAppDisplay(const std::string &screen)
{
    // Both failure paths return before QT_QPA_PLATFORM is touched.
    if (!platform::PrivateXServer::available())
        return nullptr;
    auto display = std::make_unique<platform::PrivateXServer>(screen);
    if (!display->up())
        return nullptr;
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    return display;
}

bool SaveWindowPicture(QWidget &window, const QString &name)
{
    const QString folder = qEnvironmentVariable("HALCYRA_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return true;
    // A window just shown reaches the screen once the window system has exposed it.
    WaitUntil([&] { return window.windowHandle() && window.windowHandle()->isExposed(); });
    QCoreApplication::processEvents();
    return WindowPicture(window).save(folder + QLatin1Char('/') + name + ".png", "PNG");
}

} // namespace desktop::testing
