// Password sealing, opened by the age tool itself: it reads the passphrase from its terminal,
// so each opening runs it under a pseudo-terminal of its own.

#include "internal/diagnosticexport/seal.h"
#include "tests/support/read_file.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QTemporaryDir>

#include <chrono>
#include <csignal>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace diagnosticexport {
namespace {

// What one run of the age tool produced; exitCode stays -1 when the tool could not be started or
// did not exit normally.
struct Opened
{
    int exitCode = -1;
    std::string plain;
    std::string transcript; // what age wrote to its terminal
};

// Writes the bytes unchanged, binary mode keeping line feeds as they are.
void writeFile(const std::string &path, std::string_view bytes)
{
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// Runs "age --decrypt" on sealed bytes and types the password when it asks for one.
Opened openWithAge(std::string_view sealed, const std::string &password)
{
    // The directory and both files are removed when it goes out of scope, after the output has
    // been read.
    QTemporaryDir dir;
    const std::string in = dir.filePath("sealed.age").toStdString();
    const std::string out = dir.filePath("plain").toStdString();
    writeFile(in, sealed);

    Opened result;
    int terminal = -1;
    // The child gets a new pseudo-terminal as its controlling terminal, so age can prompt on it;
    // terminal is the parent's side.
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid < 0)
        return result;
    // In the child, exec replaces the process; 126 is reached only if exec itself fails.
    if (pid == 0) {
        ::execl("/usr/bin/age", "age", "--decrypt", "-o", out.c_str(), in.c_str(), nullptr);
        ::_exit(126);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The password is typed once, on the first prompt.
    bool typed = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // After 60 seconds the tool is killed; waitpid below then reaps it and the exit code stays
        // -1.
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p {terminal, POLLIN, 0};
        // A timeout or an interrupted poll loops back to the deadline check.
        if (::poll(&p, 1, int(left.count())) <= 0)
            continue;
        char buffer[512];
        const ssize_t n = ::read(terminal, buffer, sizeof buffer);
        if (n <= 0)
            break; // the terminal's other side closed: age has ended
        result.transcript.append(buffer, std::size_t(n));
        // The whole transcript is searched, so a prompt split across two reads is still seen.
        if (!typed && result.transcript.find("passphrase") != std::string::npos) {
            const std::string line = password + "\n";
            typed = ::write(terminal, line.data(), line.size()) == ssize_t(line.size());
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(terminal);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Read after the child has ended, so the output file is complete.
    result.plain = testsupport::ReadWholeFile(out);
    return result;
}

std::string pattern(std::size_t size)
{
    std::string data(size, '\0');
    // Varies the byte values; byte 7, for example, is (917 + 1) & 0xff, 150.
    for (std::size_t i = 0; i < size; ++i)
        data[i] = char((i * 131 + i / 7) & 0xff);
    return data;
}

TEST(SealTest, TheAgeToolOpensEverySizeWithThePassword)
{
    const std::string password = "8 bytes!";
    // One byte, exactly one full 64 KiB chunk, and the largest input, six full chunks.
    for (std::size_t size : {std::size_t(1), std::size_t(65536), kMaxSealBytes}) {
        SCOPED_TRACE(size);
        const std::string data = pattern(size);
        auto sealed = Seal(data, password);
        ASSERT_TRUE(sealed) << sealed.error().describe();
        EXPECT_EQ(sealed->rfind("age-encryption.org/v1\n-> scrypt ", 0), 0u);
        // The header names work factor 18, the default.
        EXPECT_NE(sealed->find(" 18\n"), std::string::npos);
        const Opened opened = openWithAge(*sealed, password);
        EXPECT_EQ(opened.exitCode, 0) << opened.transcript;
        EXPECT_TRUE(opened.plain == data) << "opened " << opened.plain.size() << " bytes";
    }
}

TEST(SealTest, AWrongPasswordDoesNotOpen)
{
    auto sealed = Seal("secret", "right password");
    ASSERT_TRUE(sealed);
    const Opened opened = openWithAge(*sealed, "wrong password");
    EXPECT_NE(opened.exitCode, 0);
    EXPECT_TRUE(opened.plain.empty());
}

TEST(SealTest, OnAPoolThreadTheResultIsTheSame)
{
    const std::string data = "exported settings";
    // waitFor runs the task to its end, including the work on the pool thread.
    auto sealed = QCoro::waitFor(SealAsync(data, "pool password"));
    ASSERT_TRUE(sealed) << sealed.error().describe();
    const Opened opened = openWithAge(*sealed, "pool password");
    EXPECT_EQ(opened.exitCode, 0) << opened.transcript;
    EXPECT_EQ(opened.plain, data);
}

TEST(SealTest, SizesOutsideTheLimitsAreRefused)
{
    struct Case
    {
        const char *name;
        std::string data;
        std::string password;
    };
    const std::vector<Case> cases = {
        {"7-byte password", "x", "7 bytes"},
        {"513-byte password", "x", std::string(513, 'p')},
        {"393217 bytes", std::string(kMaxSealBytes + 1, 'x'), "8 bytes!"},
        {"empty data", "", "8 bytes!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto sealed = Seal(c.data, c.password);
        ASSERT_FALSE(sealed);
        EXPECT_EQ(sealed.error().text(), "INVALID_DIAGNOSTIC_EXPORT");
    }
    // logN 10 keeps this seal quick: scrypt then needs 128 * 8 * 1024 bytes, 1 MiB.
    EXPECT_TRUE(Seal("x", std::string(512, 'p'), 10)) << "512 bytes is the longest password";
}

} // namespace
} // namespace diagnosticexport
