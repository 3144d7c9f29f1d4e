/*
 * Tests AutomaticDiagnostics in a private temporary home with a fake clock. The fixture points the
 * queue root into that home, lists the queue folder's files by name and parses each one as JSON.
 * The tests cover folder naming per origin, the filters that decide which calls write a record,
 * the fields and folder permissions of records that arrive through DiagnosticTrace, the device-ID
 * rule, and pruning down to the newest records.
 */
#include "desktop/shell/automatic_diagnostics.h"

#include "desktop/shell/core_exception.h"
#include "desktop/shell/diagnostic_trace.h"
#include "desktop/test_support.h"
#include "internal/base/clock.h"
#include "internal/base/crypto.h"
#include "internal/clientdiag/public_codes.h"

#include <gtest/gtest.h>

#include <QDir>

#include <fcntl.h>
#include <regex>
#include <sys/stat.h>

namespace desktop {
namespace {

using base::json::Value;

class AutomaticDiagnosticsTest : public ::testing::Test
{
protected:
    // Every options object shares the fixture's home and clock, so the paths and times in records
    // are predictable.
    AutomaticDiagnostics::Options options(std::string server = "https://remote.example")
    {
        AutomaticDiagnostics::Options o;
        o.enabled = true;
        o.server = std::move(server);
        o.root = m_home.path() + "/queues";
        o.clock = &m_clock;
        return o;
    }
    // Embeds the same automatic options, so a trace built from this writes into the folder
    // m_records reports.
    DiagnosticTrace::Options traceOptions()
    {
        DiagnosticTrace::Options o;
        o.folder = m_home.path() + "/log";
        o.clock = &m_clock;
        o.automatic = options();
        return o;
    }

    std::string folder() const { return m_records.DirectoryPath(); }
    QStringList files() const
    {
        return QDir(QString::fromStdString(folder())).entryList(QDir::Files, QDir::Name);
    }
    std::vector<Value> records() const
    {
        std::vector<Value> out;
        for (const QString &name : files()) {
            auto v = base::json::Parse(testing::ReadFile(folder() + "/" + name.toStdString()));
            EXPECT_TRUE(v);
            if (v) {
                out.push_back(*v);
            }
        }
        return out;
    }

    testing::PrivateHome m_home;
    base::FakeClock m_clock;
    // Declared after m_home and m_clock, so it is built after them; members initialize in
    // declaration order.
    AutomaticDiagnostics m_records {options()};
};

TEST_F(AutomaticDiagnosticsTest, FolderIsNamedAfterTheServerOrigin)
{
    const std::string hash = base::Sha256Hex("https://remote.example").substr(0, 32);
    EXPECT_EQ(folder(), m_home.path() + "/queues/" + hash);
    // With no root, the default folder under the data home is used; with no server, the path is
    // empty.
    AutomaticDiagnostics::Options usual;
    usual.server = "https://remote.example";
    EXPECT_EQ(AutomaticDiagnostics(usual).DirectoryPath(),
        m_home.dataHome() + "/HalcyraRemote/diagnostics-auto/" + hash);
    EXPECT_EQ(AutomaticDiagnostics(AutomaticDiagnostics::Options {}).DirectoryPath(), "");

    // The first call has neither a failure nor a code and writes nothing, so exactly one file is
    // left; the other origin's record goes to a separate folder.
    m_records.Record("ui", "operation-failed", "", nullptr);
    m_records.Record("ui", "operation-failed", "X", nullptr);
    AutomaticDiagnostics other(options("https://other.example"));
    other.Record("ui", "operation-failed", "X", nullptr);
    EXPECT_EQ(QDir(QString::fromStdString(other.DirectoryPath())).entryList(QDir::Files).size(), 1);
    EXPECT_EQ(files().size(), 1);
}

TEST_F(AutomaticDiagnosticsTest, WhichFailuresBecomeRecords)
{
    const Failure io(FailureKind::InputOutput, "x", 5);
    const Failure core = Failure::FromCore(CoreException("DEVICE_BUSY", "connect"));
    struct Case
    {
        const char *name;
        std::string component, event, code;
        const Failure *failure;
        bool written;
    };
    // "core failure" is dropped by its kind, while "core component with failure" is written
    // because an InputOutput failure is not of the core kind; the two length cases sit on either
    // side of the 64-character limit.
    const Case cases[] = {
        {"failure", "session", "frame-failed", "IOException", &io, true},
        {"code without failure", "host", "action-failed", "X", nullptr, true},
        {"core failure", "ui", "operation-failed", "DEVICE_BUSY", &core, false},
        {"core component without failure", "core", "connect-OTHER", "DEVICE_BUSY", nullptr, false},
        {"core component with failure", "core", "closed", "IOException", &io, true},
        {"no failure, no code", "app", "started", "", nullptr, false},
        {"component off the list", "installer", "x", "X", &io, false},
        {"agent", "agent", "x", "X", &io, false},
        {"capital first letter", "ui", "Operation-failed", "X", &io, false},
        {"65 characters", "ui", "a" + std::string(64, 'b'), "X", &io, false},
        {"64 characters", "ui", "a" + std::string(63, 'b'), "X", &io, true},
        {"space", "ui", "operation failed", "X", &io, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case checks only the change in the file count, so files left by earlier cases do
        // not disturb later ones.
        const auto before = files().size();
        m_records.Record(c.component, c.event, c.code, c.failure);
        EXPECT_EQ(files().size(), before + (c.written ? 1 : 0));
    }
    // A second object on the same folder with recording off must leave the count unchanged.
    AutomaticDiagnostics::Options off = options();
    off.enabled = false;
    AutomaticDiagnostics disabled(off);
    const auto before = files().size();
    disabled.Record("session", "frame-failed", "X", &io);
    EXPECT_EQ(files().size(), before) << "nothing while disabled";
}

TEST_F(AutomaticDiagnosticsTest, RecordsPassTheCoresQueueRules)
{
    struct Case
    {
        Failure failure;
        const char *kind;
        const char *code;
    };
    // Kinds without a name of their own must come out as OTHER with the code OPERATION_FAILED.
    const Case cases[] = {
        {Failure(FailureKind::Timeout, "t", 110), "TIMEOUT", "TIMEOUT"},
        {Failure(FailureKind::Canceled, "c"), "CANCELED", "CANCELED"},
        {Failure(FailureKind::AccessDenied, "a", 13), "FILE_ACCESS", "FILE_ACCESS"},
        {Failure(FailureKind::InputOutput, "i", 5), "IO_ERROR", "IO_ERROR"},
        {Failure(FailureKind::Argument, "x"), "OTHER", "OPERATION_FAILED"},
        {Failure(FailureKind::InvalidData, "x"), "OTHER", "OPERATION_FAILED"},
    };
    DiagnosticTrace trace(traceOptions());
    ASSERT_EQ(trace.Automatic().DirectoryPath(), folder());
    trace.Automatic().SetDeviceId("123456789012");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        // The folder is emptied before each case, so each case's single record is the only file.
        for (const QString &f : files())
            QFile::remove(QString::fromStdString(folder()) + "/" + f);
        // Through the log, as every failure of the application arrives.
        trace.Failure("session", "frame-failed", c.failure);
        const auto all = records();
        ASSERT_EQ(all.size(), 1u);
        const Value &r = all[0];
        const std::string name = files()[0].toStdString();
        EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{32}\\.json")));
        EXPECT_EQ(r["id"].get<std::string>() + ".json", name);
        // Comparing with a fixed number of seconds checks that the time comes from the fake clock,
        // in whole seconds.
        EXPECT_EQ(r["time"], 1704067200.0);
        EXPECT_TRUE(std::regex_match(
            r["version"].get<std::string>(), std::regex(R"([0-9]+\.[0-9]+\.[0-9]+(-dev)?)")));
        EXPECT_LE(r["build"].get<double>(), 10000000.0);
        EXPECT_EQ(r["platform"], "linux");
        EXPECT_EQ(r["component"], "session");
        EXPECT_EQ(r["operation"], "frame-failed");
        EXPECT_EQ(r["kind"], c.kind);
        EXPECT_EQ(r["code"], c.code);
        EXPECT_TRUE(clientdiag::IsPublicCode(r["code"].get<std::string>()));
        EXPECT_EQ(r["device_id"], "123456789012");
        // The test failures carry system codes that fit in 32 bits, so the sign-extending cast
        // leaves them unchanged.
        EXPECT_EQ(r["system_code"], static_cast<double>(c.failure.SystemCode()));
        EXPECT_EQ(r["count"], 1.0);
        // Every record must stay within 2048 bytes.
        EXPECT_LE(testing::ReadFile(folder() + "/" + name).size(), 2048u);
    }
    struct stat st
    {
    };
    ASSERT_EQ(::stat(folder().c_str(), &st), 0);
    // The queue folder must be readable, writable and searchable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(AutomaticDiagnosticsTest, DeviceIdOnlyWhenItIsTwelveDigits)
{
    // An empty ID, 11 digits, and 12 characters with a letter all fail the device-ID test, so none
    // of them may appear in the record.
    for (const char *id : {"", "12345678901", "12345678901a"}) {
        SCOPED_TRACE(id);
        m_records.SetDeviceId(id);
        for (const QString &f : files())
            QFile::remove(QString::fromStdString(folder()) + "/" + f);
        m_records.Record("host", "status-failed", "X", nullptr);
        const auto all = records();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_FALSE(all[0].contains("device_id"));
        EXPECT_FALSE(all[0].contains("system_code")) << "no failure, no system code";
    }
}

TEST_F(AutomaticDiagnosticsTest, KeepsTheNewest511OldRecordsAndTheNewOne)
{
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder())));
    // File i gets a modification time of 1000 + i seconds, so the name order matches the age
    // order.
    for (int i = 0; i < 600; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "%032x.json", i);
        const std::string path = folder() + "/" + name;
        testing::WriteFile(path, "{}");
        const timespec times[2] = {{1000 + i, 0}, {1000 + i, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    testing::WriteFile(folder() + "/notes.txt", "kept");
    m_records.Record("app", "fatal", "X", nullptr);

    const auto left = files();
    // 600 − 511 = 89, so files 0 to 88 are removed; 511 old files, the new record and notes.txt
    // make 513.
    EXPECT_EQ(left.size(), 512 + 1);
    EXPECT_FALSE(left.contains(QString::asprintf("%032x.json", 88)));
    EXPECT_TRUE(left.contains(QString::asprintf("%032x.json", 89)));
    EXPECT_TRUE(left.contains("notes.txt"));
    // No temporary file may be left behind by the write.
    for (const QString &f : left)
        EXPECT_FALSE(f.endsWith(".tmp"));
}

} // namespace
} // namespace desktop
