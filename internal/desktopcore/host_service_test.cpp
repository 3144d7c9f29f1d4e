/*
 * Drives installDesktop against a shell script placed at the application's agent/halcyra-install.
 * The script records the request frame and its working folder in files next to itself, prints a
 * prepared answer, and exits, kills itself or hangs as a control file says. Parameterised cases
 * map each exit and output to the error code installDesktop returns. hostStatus is tested with
 * injected status and presence functions. Further tests go through the command table's host-action
 * row, with the same installer plus injected service status and presence.
 */
#include "internal/desktopcore/host_service.h"

#include "internal/base/io.h"
#include "internal/base/native_frame.h"
#include "internal/desktopcore/command_table.h"
#include "internal/net/test_support.h"
#include "internal/platform/identity_fake.h"

#include <QCoro/QCoroTask>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace desktopcore {
namespace {

using base::json::Value;
namespace fs = std::filesystem;

// Passed as the server to the installer and as the command table's origin.
constexpr const char *kOrigin = "https://halcyra.example";

// Wraps a JSON text as one native frame, the form in which the installer writes its answer.
std::string frameOf(const std::string &body)
{
    base::StringWriter out;
    EXPECT_TRUE(base::WriteNativeText(out, body));
    return out.data;
}

// Reads the whole file as bytes; the result is empty text when the file is missing.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// An application folder whose agent/halcyra-install is a stand-in: it keeps its request and
// working folder, writes the prepared answer and exits as told.
class InstallerFixture : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { net::testing::ensureApp(); }

    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        m_app = m_folder.path().toStdString() + "/app";
        fs::create_directories(m_app + "/agent");
        fs::create_directories(m_app + "/engine");
        m_installer = m_app + "/agent/halcyra-install";
        // The script stores its standard input beside itself as .request and its working folder as
        // .folder, and prints .answer if that file exists. It then ends as .exit says: a number is
        // its exit code, kill sends itself SIGKILL, and hang replaces the shell with a 60-second
        // sleep, so the process that gets killed is the sleep itself.
        std::ofstream(m_installer) << "#!/bin/sh\n"
                                      "cat > \"$0.request\"\n"
                                      "pwd > \"$0.folder\"\n"
                                      "[ -f \"$0.answer\" ] && cat \"$0.answer\"\n"
                                      "case $(cat \"$0.exit\") in\n"
                                      "kill) kill -KILL $$ ;;\n"
                                      "hang) exec sleep 60 ;;\n"
                                      "*) exit $(cat \"$0.exit\") ;;\n"
                                      "esac\n";
        ::chmod(m_installer.c_str(), 0755);
        // By default the installer prints nothing and exits with 0.
        answer("", "0");
    }

    void answer(const std::string &bytes, const std::string &exit)
    {
        std::ofstream(m_installer + ".answer", std::ios::binary) << bytes;
        std::ofstream(m_installer + ".exit") << exit;
    }

    // Two levels below the application folder, so installerPath resolves to m_installer.
    std::string clientPath() const { return m_app + "/engine/brisko_client"; }

    base::Status install(const std::string &source = {}, platform::Identity *identity = nullptr,
        base::CancellationToken context = {})
    {
        // Without a given identity, a FakeIdentity owner is used; it lives until the synchronous
        // wait ends.
        platform::FakeIdentity owner;
        return QCoro::waitFor(
            installDesktop(context, kOrigin, clientPath(), source, identity ? identity : &owner));
    }

    static std::string codeOf(const base::Status &status)
    {
        // Empty for success, so expected codes compare as plain strings.
        return status ? std::string() : status.error().text();
    }

    QTemporaryDir m_folder;
    std::string m_app;
    std::string m_installer;
};

TEST_F(InstallerFixture, SendsTheRequestFrameFromTheApplicationFolder)
{
    // The source arrives unchanged in the request frame.
    ASSERT_TRUE(install("/home/ola/.config/HalcyraRemote/portable-1"));
    base::StringReader request(readFile(m_installer + ".request"));
    auto frame = base::ReadNative(request);
    ASSERT_TRUE(frame) << frame.error().describe();
    EXPECT_EQ(*frame,
        (Value {{"server", kOrigin}, {"source", "/home/ola/.config/HalcyraRemote/portable-1"}}));
    // pwd ends its output with a newline; the working folder must be the application folder.
    EXPECT_EQ(readFile(m_installer + ".folder"), m_app + "\n");
}

TEST_F(InstallerFixture, WithoutPortableHostTheSourceIsEmpty)
{
    ASSERT_TRUE(install());
    base::StringReader request(readFile(m_installer + ".request"));
    auto frame = base::ReadNative(request);
    ASSERT_TRUE(frame);
    // The default "-" would show a missing key; an empty string shows the key is sent with an
    // empty value.
    EXPECT_EQ(frame->value("source", "-"), "");
}

struct InstallerAnswer
{
    const char *name;
    std::string output;
    const char *exit;
    const char *error; // "" for success
};

class InstallerAnswers : public InstallerFixture,
                         public ::testing::WithParamInterface<InstallerAnswer>
{
};

TEST_P(InstallerAnswers, BecomeTheInstallError)
{
    // Each case writes the installer's output and exit instruction before running it.
    answer(GetParam().output, GetParam().exit);
    EXPECT_EQ(codeOf(install()), GetParam().error);
}

// Exit 0 succeeds even when a failure record is printed. A nonzero exit or a kill gives the
// record's code only when that record is accepted; a code or stage that is not accepted, a failure
// that is not an object, or output that is not a whole frame gives INSTALLATION_NOT_COMPLETED.
// Killed shows that the record is still read when the process ends by a signal.
INSTANTIATE_TEST_SUITE_P(Cases, InstallerAnswers,
    ::testing::Values(InstallerAnswer {"Success", "", "0", ""},
        InstallerAnswer {"SuccessIgnoresOutput", frameOf(R"({"failure":{"code":"X"}})"), "0", ""},
        InstallerAnswer {"Cancelled",
            frameOf(
                R"({"failure":{"code":"INSTALL_UAC_CANCELLED","stage":"UAC","system_code":1223}})"),
            "1", "INSTALL_UAC_CANCELLED"},
        InstallerAnswer {"ServiceFailed",
            frameOf(
                R"({"failure":{"code":"INSTALL_SERVICE_FAILED","stage":"START","exit_code":1}})"),
            "1", "INSTALL_SERVICE_FAILED"},
        InstallerAnswer {"CodeNotPublic",
            frameOf(R"({"failure":{"code":"INSTALL_SOMETHING","stage":"UAC"}})"), "1",
            "INSTALLATION_NOT_COMPLETED"},
        InstallerAnswer {"StageNotListed",
            frameOf(R"({"failure":{"code":"INSTALL_STAGE_FAILED","stage":"LATER"}})"), "1",
            "INSTALLATION_NOT_COMPLETED"},
        InstallerAnswer {"FailureNotAnObject", frameOf(R"({"failure":"INSTALL_STAGE_FAILED"})"),
            "1", "INSTALLATION_NOT_COMPLETED"},
        InstallerAnswer {"BrokenFrame", std::string("\x05\x00\x00\x00{\"fa", 8), "1",
            "INSTALLATION_NOT_COMPLETED"},
        InstallerAnswer {"NoOutput", "", "1", "INSTALLATION_NOT_COMPLETED"},
        InstallerAnswer {"Killed",
            frameOf(R"({"failure":{"code":"INSTALL_UAC_CANCELLED","stage":"UAC"}})"), "kill",
            "INSTALL_UAC_CANCELLED"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(InstallerFixture, MissingInstallerIsUnavailable)
{
    // With no file, installDesktop fails before starting anything.
    fs::remove(m_installer);
    EXPECT_EQ(codeOf(install()), "INSTALLER_UNAVAILABLE");
}

TEST_F(InstallerFixture, AnInstallerThatCannotRunDidNotComplete)
{
    ::chmod(m_installer.c_str(), 0644);
    // The file exists but cannot be executed: the start fails, and the recheck still finds the
    // file, so the code is not INSTALLER_UNAVAILABLE.
    EXPECT_EQ(codeOf(install()), "INSTALLATION_NOT_COMPLETED");
}

TEST_F(InstallerFixture, OnlyAnOrdinaryUserInstalls)
{
    platform::FakeIdentity elevated;
    elevated.setElevated(true);
    // The refusal comes before the installer runs, so no request file is written.
    EXPECT_EQ(codeOf(install({}, &elevated)), "OWNER_USER_REQUIRED");
    EXPECT_FALSE(fs::exists(m_installer + ".request"));
}

TEST_F(InstallerFixture, TheInstallerEndsWithTheCore)
{
    // The installer sleeps for 60 s. Cancelling after 300 ms kills it through the pidfd, and with
    // no record in its output the result is not completed.
    answer("", "hang");
    base::CancellationToken context;
    QTimer::singleShot(300, [context] { context.cancel(); });
    EXPECT_EQ(codeOf(install({}, nullptr, context)), "INSTALLATION_NOT_COMPLETED");
}

// hostStatus: the pipe's answer, else what the service's presence says.
struct StatusCase
{
    const char *name;
    bool system;
    bool pipeAnswers;
    std::optional<bool> present; // nullopt: the question fails
    const char *error;
};

class HostStatusCases : public ::testing::TestWithParam<StatusCase>
{
protected:
    static void SetUpTestSuite() { net::testing::ensureApp(); }
};

TEST_P(HostStatusCases, AnswerAsTheServiceStands)
{
    const StatusCase &c = GetParam();
    platform::FakeIdentity identity;
    identity.setSystem(c.system);
    // Counts status calls; the service account must be refused before the pipe is asked.
    int pipeCalls = 0;
    const StatusCall status = [&]() -> QCoro::Task<base::Result<Value>> {
        ++pipeCalls;
        if (c.pipeAnswers)
            co_return Value {{"service", true}, {"id", "123456789012"}};
        co_return base::Result<Value>(base::fail("local IPC timeout or cancellation"));
    };
    const auto presence = [&]() -> base::Result<bool> {
        // A missing presence value makes the question itself fail.
        if (!c.present)
            return base::fail("service manager unavailable");
        return *c.present;
    };
    auto answer = QCoro::waitFor(hostStatus(&identity, status, presence));
    if (std::string(c.error).empty()) {
        ASSERT_TRUE(answer) << answer.error().describe();
        EXPECT_EQ(answer->value("id", ""), "123456789012");
    } else {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().text(), c.error);
    }
    // The status call is made exactly once, except for the service account, where it is never
    // made.
    EXPECT_EQ(pipeCalls, c.system ? 0 : 1);
}

// Presence is asked only when the pipe fails. True or unknown gives EXISTING_SERVICE_UNAVAILABLE,
// and false gives HOST_ATTACHMENT_UNAVAILABLE.
INSTANTIATE_TEST_SUITE_P(Cases, HostStatusCases,
    ::testing::Values(StatusCase {"PipeAnswers", false, true, true, ""},
        StatusCase {"ServiceAccount", true, true, true, "OWNER_USER_REQUIRED"},
        StatusCase {"InstalledButSilent", false, false, true, "EXISTING_SERVICE_UNAVAILABLE"},
        StatusCase {"PresenceUnknown", false, false, std::nullopt, "EXISTING_SERVICE_UNAVAILABLE"},
        StatusCase {"NotInstalled", false, false, false, "HOST_ATTACHMENT_UNAVAILABLE"}),
    [](const auto &info) { return std::string(info.param.name); });

// The install row of the command table.
class InstallRowTest : public InstallerFixture
{
protected:
    // The command table reaches the installer through clientPath, and the service status and
    // presence through these injected functions.
    void SetUp() override
    {
        InstallerFixture::SetUp();
        m_state.origin = kOrigin;
        m_state.clientPath = clientPath();
        m_state.portableOptions.identity = &m_identity;
        m_state.portableOptions.servicePresence
            = [this]() -> base::Result<bool> { return m_present; };
        m_state.portableOptions.serviceStatus = [this]() -> QCoro::Task<base::Result<Value>> {
            if (m_serviceAnswers)
                co_return Value {{"service", true}, {"state", "ONLINE"}};
            co_return base::Result<Value>(base::fail("local IPC timeout or cancellation"));
        };
    }

    // Dispatches host-action with the given name and waits for the table's answer.
    base::Result<Value> hostAction(const std::string &name)
    {
        Request request;
        request.id = 1;
        request.command = "host-action";
        request.name = name;
        return QCoro::waitFor(m_table.dispatch(request));
    }

    platform::FakeIdentity m_identity;
    bool m_present = false;
    bool m_serviceAnswers = true;
    CoreState m_state;
    CommandTable m_table {m_state};
};

TEST_F(InstallRowTest, SuccessAnswersTheServiceStatus)
{
    // After a successful install, the row answers with the service status.
    m_present = true;
    auto answer = hostAction("install");
    ASSERT_TRUE(answer) << answer.error().describe();
    EXPECT_EQ(*answer, (Value {{"service", true}, {"state", "ONLINE"}}));
}

TEST_F(InstallRowTest, InstalledServiceThatDoesNotAnswerYet)
{
    // The service is installed but silent, so the status error is passed up.
    m_present = true;
    m_serviceAnswers = false;
    auto answer = hostAction("install");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "EXISTING_SERVICE_UNAVAILABLE");
}

TEST_F(InstallRowTest, TheInstallersRecordIsTheAnswer)
{
    // The installer's accepted record code becomes the row's error unchanged.
    answer(frameOf(R"({"failure":{"code":"INSTALL_OWNER_MISMATCH","stage":"OWNER"}})"), "1");
    auto answer = hostAction("install");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "INSTALL_OWNER_MISMATCH");
    // Without a portable host before, none is started after.
    EXPECT_EQ(m_state.portable, nullptr);
}

TEST_F(InstallRowTest, CapitalInstallIsNotTheInstallation)
{
    // Names are matched with case, so the installer never runs.
    auto answer = hostAction("Install");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "INVALID_COMMAND");
    EXPECT_FALSE(fs::exists(m_installer + ".request"));
}

} // namespace
} // namespace desktopcore
