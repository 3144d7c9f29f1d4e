// The session's settings dialog and actions menu on a whole session: the real core, the testbed
// server and a portable host with its own X server. A quality chosen in the dialog reaches the
// client engine, and a released-keys action reaches the host.

#include "desktop/look/appearance.h"
#include "desktop/session/remote_window.h"
#include "desktop/session/session_e2e.h"
#include "desktop/session/session_widgets.h"
#include "desktop/test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <fstream>
#include <memory>
#include <mutex>

namespace desktop {
namespace {

using Value = base::json::Value;
using namespace std::chrono_literals;

// The engine events the core passed on, by type; filled on the bridge's thread.
struct EngineEvents
{
    std::mutex mutex;
    std::vector<Value> events;

    std::size_t count(const std::string &type, const std::string &action = {})
    {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const Value &e : events) {
            if (e.value("type", "") == type && (action.empty() || e.value("action", "") == action))
                ++n;
        }
        return n;
    }
};

class SessionSettingsE2eTest : public testing::SessionE2eTest
{
protected:
    void SetUp() override
    {
        m_inputLog = m_folder.sub("input") + "/input.jsonl";
        m_host.env()["BRISKO_HOST_INPUT_LOG"] = m_inputLog;
        SessionE2eTest::SetUp();
        if (HasFatalFailure())
            return;
        useApplicationLook();
        // Shared with the handler, which the bridge keeps after the test.
        std::shared_ptr<EngineEvents> events = m_events;
        m_bridge->Event([events](const Value &frame) {
            auto message = frame.find("message");
            if (frame.value("type", "") != "native" || message == frame.end()
                || !message->is_object())
                return;
            std::lock_guard lock(events->mutex);
            events->events.push_back(*message);
        });
    }
    // The host's sendAction records of that action.
    std::size_t hostActions(const std::string &action) const
    {
        std::size_t n = 0;
        std::ifstream in(m_inputLog);
        std::string line;
        while (std::getline(in, line)) {
            auto record = base::json::Parse(line);
            if (record && record->value("type", "") == "sendAction"
                && record->value("action", "") == action)
                ++n;
        }
        return n;
    }
    QDialog *settingsDialog() const
    {
        return m_window->HostWindow()->findChild<QDialog *>(
            QStringLiteral("SessionSettingsDialog"));
    }
    void save(QWidget *widget, const char *name)
    {
        const QString folder = qEnvironmentVariable("HALCYRA_SCREENSHOT_DIR");
        if (!folder.isEmpty()) {
            EXPECT_TRUE(
                widget->grab().save(folder + QLatin1Char('/') + QString::fromLatin1(name), "PNG"));
        }
    }

    std::string m_inputLog;
    std::shared_ptr<EngineEvents> m_events = std::make_shared<EngineEvents>();
};

TEST_F(SessionSettingsE2eTest, QualityAndReleasedKeysReachTheEngineAndTheHost)
{
    connectWindow();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(testing::WaitUntil([&] { return !m_window->RemoteFrameSize().isEmpty(); }, 30s));
    m_window->HostWindow()->resize(1000, 700);
    auto *settings = m_window->findChild<QPushButton *>(QStringLiteral("SessionSettingsButton"));
    ASSERT_TRUE(testing::WaitUntil([&] { return settings->isVisible(); }));
    // The engine took the limit sent when the host accepted.
    ASSERT_TRUE(
        testing::WaitUntil([&] { return m_events->count("setBitrateResponse") >= 1; }, 20s));
    const std::size_t rates = m_events->count("setBitrateResponse");

    QTest::mouseClick(settings, Qt::LeftButton);
    ASSERT_TRUE(
        testing::WaitUntil([&] { return settingsDialog() && settingsDialog()->isVisible(); }));
    QDialog *dialog = settingsDialog();
    auto *slider = dialog->findChild<QSlider *>(QStringLiteral("QualitySlider"));
    QTest::keyClick(slider, Qt::Key_Home);
    EXPECT_EQ(m_window->QualityIndex, 0);
    EXPECT_TRUE(
        testing::WaitUntil([&] { return m_events->count("setBitrateResponse") > rates; }, 20s));
    QTest::qWait(100);
    save(dialog, "session-settings.png");
    Appearance::Select(QStringLiteral("dark"));
    QTest::qWait(100);
    save(dialog, "session-settings-dark.png");
    Appearance::Select(QStringLiteral("light"));
    QTest::mouseClick(
        dialog->findChild<QPushButton *>(QStringLiteral("SessionSettingsDone")), Qt::LeftButton);
    ASSERT_TRUE(testing::WaitUntil([&] { return !settingsDialog(); }));

    // The testbed's host offers neither the secure attention sequence nor locking.
    QTest::mouseClick(
        m_window->findChild<QPushButton *>(QStringLiteral("SessionActionsButton")), Qt::LeftButton);
    auto *menu = m_window->findChild<QMenu *>(QStringLiteral("SessionActionsMenu"));
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(testing::WaitUntil([&] { return menu->isVisible(); }));
    const auto actions = menu->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_FALSE(actions[0]->isEnabled());
    EXPECT_FALSE(actions[1]->isEnabled());
    ASSERT_TRUE(actions[2]->isEnabled());
    // Focus moving to the menu releases the keys on its own; count from after that.
    QTest::qWait(500);
    const std::size_t released = hostActions("releaseAllInputAction");
    const std::size_t results = m_events->count("actionResult", "releaseAllInputAction");
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(actions[2]).center());
    EXPECT_TRUE(
        testing::WaitUntil([&] { return hostActions("releaseAllInputAction") > released; }, 20s));
    EXPECT_TRUE(testing::WaitUntil(
        [&] { return m_events->count("actionResult", "releaseAllInputAction") > results; }, 20s));
}

} // namespace
} // namespace desktop
