// The chat panel on a whole session: the real core and testbed server, and a host whose
// signalling loop runs in this process so that the test can be its owner through the owner's
// own chat address (the loopback endpoint the owner's chat window talks to).

#include "desktop/session/remote_window.h"
#include "desktop/session/session_chat_panel.h"
#include "desktop/session/session_e2e.h"
#include "desktop/session/session_widgets.h"
#include "internal/agent/engine_bundle_test_support.h"
#include "internal/agent/host.h"
#include "internal/hostui/chat_client.h"
#include "internal/platform/console_user_fake.h"
#include "internal/platform/data_protection_fake.h"
#include "internal/sessionchat/local_endpoint.h"
#include "testbed/signal_shims.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace desktop {
namespace {

using Value = base::json::Value;
using namespace std::chrono_literals;

const std::string kOwnerPassword = "Harbour-Light-42";

class SessionChatE2eTest : public testing::SessionE2eTest
{
protected:
    void SetUp() override
    {
        SessionE2eTest::SetUp();
        if (HasFatalFailure())
            return;
        useApplicationLook();
        auto [id, secret] = testbed::EnrolDevice(m_server);
        ASSERT_FALSE(id.empty());
        m_ownerDevice = id;
        m_console.setConsoleUser(platform::UserAccount {4242, 4242, {}, "owner", "/home/owner"});
        agent::Options options;
        options.Server = m_server.origin();
        options.Engine = agent::copyHostBundle(m_folder.sub("owner-engine")).string();
        options.StateDir = m_folder.sub("owner-state");
        options.Identity.server = m_server.origin();
        options.Identity.deviceId = id;
        options.Identity.secret = secret;
        options.Identity.displayName = "Biuro";
        options.Identity.unattendedPassword = kOwnerPassword;
        options.Status = [this](std::string_view word) { m_online |= word == "ONLINE"; };
        // The owner's side of each session, as the overlay serves it.
        options.Chat
            = [this](base::CancellationToken ctx, std::shared_ptr<sessionchat::Session> session) {
                  if (auto url = sessionchat::ServeLocal(ctx, session))
                      m_chatUrl = *url;
              };
        options.hooks.protection = &m_protection;
        options.hooks.consoleUsers = &m_console;
        options.hooks.sample
            = [](base::CancellationToken) -> QCoro::Task<base::Result<devicestats::Snapshot>> {
            co_return devicestats::Snapshot {};
        };
        options.hooks.applications
            = [](base::CancellationToken, bool) { return devicestats::ApplicationList {}; };
        auto run = [](bool &ended, base::CancellationToken ctx,
                       agent::Options options) -> QCoro::Task<> {
            auto status = co_await agent::Run(std::move(ctx), std::move(options));
            static_cast<void>(status);
            ended = true;
        };
        m_hostStarted = true;
        auto started = run(m_hostEnded, m_ownerContext, std::move(options));
        static_cast<void>(started);
        ASSERT_TRUE(testing::WaitUntil([&] { return m_online || m_hostEnded; }, 30s));
        ASSERT_FALSE(m_hostEnded) << "the owner's host ended";
        // The host's answers to history requests, counted after the window has had them.
        m_bridge->Event([this](const Value &frame) {
            const std::string text = frame.dump();
            if (text.find("history-end") == std::string::npos
                && text.find("history-unavailable") == std::string::npos)
                return;
            QMetaObject::invokeMethod(
                qApp, [this] { ++m_pagesAnswered; }, Qt::QueuedConnection);
        });
    }
    void TearDown() override
    {
        SessionE2eTest::TearDown();
        if (m_hostStarted) {
            m_ownerContext.cancel();
            EXPECT_TRUE(testing::WaitUntil([&] { return m_hostEnded; }, 15s));
        }
    }
    // A session window on the owner's computer, connected.
    void connectToOwner()
    {
        auto reply = testing::Await(m_bridge->CallAsync(
            "connect", Value {{"device", m_ownerDevice}, {"password", kOwnerPassword}}));
        ASSERT_TRUE(reply.has_value());
        const std::string connection = textOf((*reply)["result"], "connectionId");
        ASSERT_FALSE(connection.empty());
        m_window = new RemoteWindow(*m_bridge, connection, m_ownerDevice, QStringLiteral("Biuro"));
        m_window->LocalName = QStringLiteral("Ola");
        m_window->OpenMode(QStringLiteral("desktop"));
        m_window->HostWindow()->resize(1100, 720);
        ASSERT_TRUE(testing::WaitUntil([&] { return m_window->Connected(); }, 30s));
    }
    sessionchat::State ownerState()
    {
        auto client = hostui::ChatClient::New(m_chatUrl);
        if (!client)
            return {};
        auto state = testing::Await(client->snapshot(base::CancellationToken()));
        return state ? *state : sessionchat::State {};
    }
    QStringList bubbleTexts() const
    {
        QStringList out;
        if (SessionChatPanel *panel = m_window->ChatPanel()) {
            for (ChatBubble *bubble : panel->Bubbles())
                out << bubble->findChild<QLabel *>(QStringLiteral("ChatBubbleText"))->text();
        }
        return out;
    }
    void screenshot(const char *name)
    {
        const QString folder = qEnvironmentVariable("HALCYRA_SCREENSHOT_DIR");
        if (!folder.isEmpty()) {
            EXPECT_TRUE(m_window->HostWindow()->grab().save(
                folder + QLatin1Char('/') + QString::fromLatin1(name), "PNG"));
        }
    }

    std::string m_ownerDevice;
    platform::FakeDataProtection m_protection;
    platform::FakeConsoleUsers m_console;
    base::CancellationToken m_ownerContext;
    bool m_hostStarted = false;
    bool m_hostEnded = false;
    bool m_online = false;
    int m_pagesAnswered = 0;
    std::string m_chatUrl;
};

TEST_F(SessionChatE2eTest, TalksWithTheOwnerKeepsTheTalkAcrossARebuiltRailAndClearsIt)
{
    connectToOwner();
    if (HasFatalFailure())
        return;
    m_window->findChild<QPushButton *>(QStringLiteral("SessionChatButton"))->click();
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return m_window->ChatPanel() && m_window->ChatPanel()->isVisible(); }));
    ASSERT_TRUE(testing::WaitUntil([&] { return !m_chatUrl.empty() && ownerState().ready; }, 20s));
    // The page the panel asked for when the rail took it in has come: a message sent now
    // follows it.
    ASSERT_TRUE(testing::WaitUntil([&] { return m_pagesAnswered >= 1; }, 20s));

    // Typed in the panel and sent with Enter: the owner reads it.
    auto *box = m_window->findChild<ChatMessageBox *>(QStringLiteral("ChatMessageBox"));
    ASSERT_TRUE(testing::WaitUntil([&] { return box->isEnabled(); }));
    box->setFocus();
    QTest::keyClicks(box, QStringLiteral("Dzien dobry, tu Ola"));
    QTest::keyClick(box, Qt::Key_Return);
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
            const auto messages = ownerState().messages;
            return !messages.empty() && messages.back().from == "remote"
                && messages.back().text == "Dzien dobry, tu Ola";
        },
        20s));
    // The box empties, and the message is remembered as the first of the talk, once the core
    // reports it sent: that report can come after the owner already has the message.
    ASSERT_TRUE(testing::WaitUntil([&] { return box->toPlainText().isEmpty(); }))
        << box->toPlainText().toStdString();

    // The owner answers through the chat address: a bubble with the host's name.
    auto client = hostui::ChatClient::New(m_chatUrl);
    ASSERT_TRUE(client.has_value());
    auto sent = testing::Await(client->send(base::CancellationToken(), "Witam, <b>właściciel</b>"));
    ASSERT_TRUE(sent.has_value()) << sent.error().describe();
    const QStringList both {
        QStringLiteral("Dzien dobry, tu Ola"), QString::fromUtf8("Witam, <b>właściciel</b>")};
    ASSERT_TRUE(testing::WaitUntil([&] { return bubbleTexts() == both; }, 20s))
        << bubbleTexts().join(QLatin1Char('|')).toStdString();

    // The rail closed and opened again: the same panel asks again and shows the host's page,
    // whose entries all carry the host's numbers now.
    SessionChatPanel *panel = m_window->ChatPanel();
    m_window->ToggleRailClick();
    EXPECT_FALSE(panel->isVisible());
    m_window->ToggleRailClick();
    ASSERT_TRUE(testing::WaitUntil([&] { return m_pagesAnswered >= 2; }, 20s));
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
            const auto &entries = m_window->Chat().Entries();
            return entries.size() == 2
                && std::all_of(entries.begin(), entries.end(),
                    [](const Value &entry) { return entry.contains("number"); });
        },
        20s));
    EXPECT_EQ(m_window->ChatPanel(), panel);
    EXPECT_TRUE(testing::WaitUntil([&] { return bubbleTexts() == both; }));
    screenshot("session-chat.png");

    // Clearing, once confirmed, empties both sides.
    m_window->findChild<QPushButton *>(QStringLiteral("ChatClearButton"))->click();
    QDialog *dialog = nullptr;
    ASSERT_TRUE(testing::WaitUntil([&] {
        dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        return dialog != nullptr;
    }));
    for (QPushButton *button : dialog->findChildren<QPushButton *>()) {
        if (button->text() == QStringLiteral("Tak"))
            QTest::mouseClick(button, Qt::LeftButton);
    }
    ASSERT_TRUE(testing::WaitUntil([&] { return bubbleTexts().isEmpty(); }, 20s));
    EXPECT_EQ(m_window->Chat().Size(), 0u);
    EXPECT_TRUE(ownerState().messages.empty());
}

} // namespace
} // namespace desktop
