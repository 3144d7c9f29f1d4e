// The main window against the real chain: its own halcyra-core, the testbed server and a second
// core as another computer's portable host (its owner's overlay on a private X server). An
// account adds that computer through the form, sees it online with the gauges its agent
// reported, opens a session from its row, groups it, reads its details and finds the session
// on the statistics page; the server's signed catalog offers an update. The pictures of each
// step, light and dark, go into HALCYRA_SCREENSHOT_DIR when it is set.

#include "desktop/look/appearance.h"
#include "desktop/look/computer_information_view.h"
#include "desktop/main/computer_group_store.h"
#include "desktop/main/main_window.h"
#include "desktop/session/remote_window.h"
#include "desktop/session/session_widgets.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/shell/format_bytes.h"
#include "desktop/test_support.h"
#include "internal/platform/x11_test_support.h"
#include "tests/support/host_core.h"
#include "tests/support/private_env.h"
#include "tests/support/sanitizer_reports.h"
#include "tests/support/testbed_server.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <csignal>
#include <functional>
#include <memory>

namespace desktop {
namespace {

using Value = base::json::Value;
using namespace std::chrono_literals;

constexpr char kUser[] = "ola";
constexpr char kPassword[] = "ola-password-1";
constexpr char kHostName[] = "Stacja robocza";

template<class T>
std::vector<T *> descendants(QWidget *root, const QString &name)
{
    std::vector<T *> out;
    for (QWidget *child : root->findChildren<QWidget *>(name)) {
        if (auto *match = dynamic_cast<T *>(child))
            out.push_back(match);
    }
    return out;
}

// The window of that kind once it is shown (the modal dialog, the open menu).
template<class T>
T *waitForTop(QWidget *(*current)())
{
    T *found = nullptr;
    testing::WaitUntil([&] {
        found = qobject_cast<T *>(current());
        return found != nullptr;
    });
    return found;
}

QDialog *modalDialog()
{
    return waitForTop<QDialog>(&QApplication::activeModalWidget);
}

QMenu *popupMenu()
{
    return waitForTop<QMenu>(&QApplication::activePopupWidget);
}

// A click on a menu's entry where the user would click it.
void clickEntry(QMenu *menu, const QString &text)
{
    for (QAction *action : menu->actions()) {
        if (action->text() == text) {
            QTest::mouseClick(
                menu, Qt::LeftButton, Qt::NoModifier, menu->actionGeometry(action).center());
            return;
        }
    }
    ADD_FAILURE() << "no entry " << text.toStdString();
}

class MainWindowE2eTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
    void SetUp() override
    {
        DesktopPreferences::ResetForTesting();
        auto &prefs = DesktopPreferences::Current();
        prefs.Language = "pl";
        // Only the user's click installs: an idle window would otherwise take the offered
        // update by itself and end the test's application.
        prefs.UpdatePolicyVersion = 1;
        prefs.AutomaticUpdates = false;
        Appearance::Initialize(qobject_cast<QApplication *>(QCoreApplication::instance()));
        Appearance::Select(QStringLiteral("light"));
        // The update catalog is trusted only over HTTPS: the server wears the test CA's
        // certificate, which the cores are told to trust.
        testsupport::TestbedOptions options;
        options.persist = false;
        options.https = true;
        ASSERT_TRUE(m_server.start(options));
        m_env.set("HALCYRA_TEST_TLS_ROOTS", HALCYRA_TEST_CA_FILE);
        m_host.env()["HALCYRA_TEST_TLS_ROOTS"] = HALCYRA_TEST_CA_FILE;
        ASSERT_TRUE(m_server.post("users", Value {{"username", kUser}, {"password", kPassword}}));
        for (const auto &[name, value] : testsupport::PrivateEnvironment(m_folder.sub("env")))
            m_env.set(name, value);
        ASSERT_TRUE(testing::LinkCoreAndEngines(m_base.path().toStdString()));
    }
    void TearDown() override
    {
        m_host.stop();
        Appearance::Select(QStringLiteral("light"));
        DesktopPreferences::ResetForTesting();
    }
    // The other computer, online at the server with its agent's first readings.
    void startHost()
    {
        m_hostDisplay = std::make_unique<platform::PrivateXServer>("1024x768x24");
        ASSERT_TRUE(m_hostDisplay->up());
        m_host.env()["DISPLAY"] = m_hostDisplay->display();
        ASSERT_TRUE(m_host.start(m_server.origin(), testing::BinDir() + "/../engine/brisko_client"))
            << m_host.error();
    }
    MainWindow::Options online() const
    {
        MainWindow::Options o;
        o.server = m_server.origin();
        o.bridge.baseDir = m_base.path().toStdString();
        return o;
    }
    static void typeInto(QWidget *root, const char *name, const QString &text)
    {
        auto *box = root->findChild<QLineEdit *>(QString::fromUtf8(name));
        ASSERT_NE(box, nullptr) << name;
        box->setFocus();
        box->clear();
        QTest::keyClicks(box, text);
    }
    // Signs in through the dialog, typing as a user does.
    static void signIn(MainWindow &window)
    {
        QTest::mouseClick(window.AccountButton, Qt::LeftButton);
        ASSERT_TRUE(testing::WaitUntil([&] { return window.OpenAuthDialog() != nullptr; }));
        QDialog *dialog = window.OpenAuthDialog();
        typeInto(dialog, "Username", QString::fromLatin1(kUser));
        typeInto(dialog, "Password", QString::fromLatin1(kPassword));
        QTest::mouseClick(dialog->findChild<QPushButton *>("AuthSubmit"), Qt::LeftButton);
        ASSERT_TRUE(testing::WaitUntil([&] { return window.SignedIn(); }, 30s));
    }
    // Chooses the theme as a user does, on the sidebar's theme menu: a click on the button
    // opens the menu, which runs its own loop until a click on the entry closes it. Both theme
    // controls then show it.
    static void chooseTheme(MainWindow &window, const char *theme)
    {
        const bool dark = std::string_view(theme) == "dark";
        const QString entry = dark ? QStringLiteral("Nocny") : QStringLiteral("Dzienny");
        QTimer::singleShot(0, &window, [entry] {
            QMenu *menu = popupMenu();
            ASSERT_NE(menu, nullptr) << "the theme menu did not open";
            clickEntry(menu, entry);
        });
        QTest::mouseClick(window.ThemeMenuButton, Qt::LeftButton);
        ASSERT_TRUE(
            testing::WaitUntil([&] { return QApplication::activePopupWidget() == nullptr; }));
        QApplication::processEvents();
        EXPECT_EQ(Appearance::Dark(), dark);
        EXPECT_EQ(window.ThemePicker->currentText(), dark ? "Ciemny" : "Jasny");
        EXPECT_EQ(window.ThemeMenuButton->toolTip(), "Motyw: " + entry);
    }
    // The window in both themes, each chosen on its own control; the light one is left chosen.
    static void pictures(MainWindow &window, const char *name)
    {
        dialogPictures(window, name, nullptr);
    }
    // The same for a dialog of the window: open opens it once the theme is chosen, and Escape
    // closes it again.
    static void dialogPictures(
        MainWindow &window, const char *name, const std::function<QDialog *()> &open)
    {
        const QString folder = qEnvironmentVariable("HALCYRA_SCREENSHOT_DIR");
        if (folder.isEmpty())
            return;
        for (const char *theme : {"dark", "light"}) {
            chooseTheme(window, theme);
            QDialog *dialog = open ? open() : nullptr;
            if (open && !dialog) {
                ADD_FAILURE() << "the dialog of " << name << " did not open";
                continue;
            }
            QApplication::processEvents();
            QTest::qWait(50);
            const QString suffix
                = std::string_view(theme) == "dark" ? QStringLiteral("-dark") : QString();
            QWidget &shown = dialog ? *static_cast<QWidget *>(dialog) : window;
            EXPECT_TRUE(testing::SaveWindowPicture(shown, QString::fromLatin1(name) + suffix));
            if (dialog) {
                QPointer<QDialog> closing(dialog);
                QTest::keyClick(dialog, Qt::Key_Escape);
                EXPECT_TRUE(testing::WaitUntil([&] { return !closing || !closing->isVisible(); }));
            }
        }
    }
    // A field of the host's device as the server holds it (its readings: "metrics").
    Value hostField(const char *key) const
    {
        const Value state = m_server.state();
        for (const Value &host : state.value("devices", Value::array())) {
            if (host.value("id", std::string()) == m_host.deviceId())
                return host.value(key, Value());
        }
        return Value();
    }
    static QString gaugeText(QWidget *card, const char *bar)
    {
        auto bars = descendants<GaugeBar>(card, QString::fromLatin1(bar));
        if (bars.empty())
            return {};
        auto *value = bars.front()->parentWidget()->findChild<QLabel *>("DeviceGaugeValue");
        return value ? value->text() : QString();
    }
    static QString labelText(QWidget *root, const char *name)
    {
        auto *label = root->findChild<QLabel *>(QString::fromLatin1(name));
        return label ? label->text() : QString();
    }

    testsupport::ChildSanitizerReports m_reports;
    testsupport::TempFolder m_folder;
    testsupport::TestbedServer m_server {m_folder.sub("server")};
    std::unique_ptr<platform::PrivateXServer> m_hostDisplay;
    testsupport::HostCore m_host {m_folder.sub("host")};
    QTemporaryDir m_base;
    platform::ScopedEnv m_env;
};

TEST_F(MainWindowE2eTest, AnAccountsComputerWithItsGaugesSessionGroupDetailsAndStatistics)
{
    startHost();
    if (HasFatalFailure())
        return;
    MainWindow window(online());
    window.resize(1400, 860);
    window.ShowForUser();
    ASSERT_TRUE(testing::WaitUntil([&] { return window.Polling(); }, 30s));
    signIn(window);
    if (HasFatalFailure())
        return;
    QTest::mouseClick(window.ComputersNav, Qt::LeftButton);
    ASSERT_TRUE(window.ComputersPage->isVisible());
    QTest::mouseClick(window.ListViewButton, Qt::LeftButton);
    ASSERT_TRUE(window.ListViewButton->isChecked());

    // The other computer, added through the form with its ID and password typed in.
    QTest::mouseClick(window.AddComputerButton, Qt::LeftButton);
    QDialog *form = modalDialog();
    ASSERT_NE(form, nullptr) << "the add form did not open";
    typeInto(form, "AddComputerName", QString::fromUtf8(kHostName));
    typeInto(form, "AddComputerId", QString::fromStdString(m_host.deviceId()));
    typeInto(form, "AddComputerPassword", QString::fromStdString(m_host.password()));
    QTest::mouseClick(form->findChild<QPushButton *>("FormConfirm"), Qt::LeftButton);
    ASSERT_TRUE(
        testing::WaitUntil([&] { return window.ContactWidget(m_host.deviceId()) != nullptr; }, 30s))
        << window.NoticeText->text().toStdString();

    // Online, with the gauges of the readings its agent sent to the server.
    Value readings;
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
            readings = hostField("metrics");
            return readings.is_object();
        },
        30s))
        << "the host reports its readings on connecting";
    const std::int64_t memoryTotal = readings.value("memory_total", std::int64_t(0));
    ASSERT_GT(memoryTotal, 0);
    QPointer<QWidget> row = window.ContactWidget(m_host.deviceId());
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
            row = window.ContactWidget(m_host.deviceId());
            return row && labelText(row, "DeviceStatus") == "Online"
                && gaugeText(row, "DeviceRamGauge").endsWith('%');
        },
        30s))
        << labelText(row, "DeviceStatus").toStdString() << " / "
        << gaugeText(row, "DeviceRamGauge").toStdString();
    EXPECT_EQ(labelText(row, "DeviceName"), QString::fromUtf8(kHostName));
    const QString system = QString::fromStdString(
        readings.value("os", std::string()) + " " + readings.value("os_version", std::string()))
                               .trimmed();
    EXPECT_FALSE(system.isEmpty());
    EXPECT_EQ(labelText(row, "DeviceCompactSystem"), system);
    EXPECT_TRUE(gaugeText(row, "DeviceCpuGauge").endsWith('%'));
    EXPECT_TRUE(gaugeText(row, "DeviceDiskGauge").endsWith('%'));
    EXPECT_TRUE(descendants<GaugeBar>(row, "DeviceRamGauge")
                    .front()
                    ->parentWidget()
                    ->toolTip()
                    .endsWith(QStringLiteral(" / ") + FormatBytes(memoryTotal)));

    // A click on the row opens the session with the password the form remembered.
    QTest::mouseClick(row, Qt::LeftButton, Qt::NoModifier, QPoint(6, 6));
    QPointer<RemoteWindow> session;
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
            for (const auto &[connection, open] : window.SessionWindows()) {
                if (open && open->IsAuthenticated() && !open->RemoteFrameSize().isEmpty())
                    session = open;
            }
            return session != nullptr;
        },
        90s))
        << window.NoticeText->text().toStdString();
    // The session window reads the computer's readings from the main window's store.
    const auto loaded = testing::Await(session->MetricsRefresher());
    EXPECT_TRUE(loaded) << loaded.error().Message();
    const std::optional<Value> seen = session->MetricsProvider();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->value("memory_total", std::int64_t(0)), memoryTotal);
    EXPECT_EQ(seen->value("os", std::string()), readings.value("os", std::string()));

    // The main window again: its picture in the row, then as tiles in a group of their own.
    session->HostWindow()->showMinimized();
    window.ShowForUser();
    ASSERT_TRUE(testing::WaitUntil([&] { return !window.Preview(m_host.deviceId()).isNull(); }))
        << "a painted frame becomes the computer's preview";
    pictures(window, "main-computers-rows");
    QTest::mouseClick(window.AddGroupButton, Qt::LeftButton);
    QDialog *input = modalDialog();
    ASSERT_NE(input, nullptr);
    QTest::keyClicks(input->findChild<QLineEdit *>(), "Biuro");
    QTest::keyClick(input->findChild<QLineEdit *>(), Qt::Key_Return);
    ASSERT_TRUE(testing::WaitUntil([&] { return window.GroupState().Groups->size() == 1; }));
    row = window.ContactWidget(m_host.deviceId());
    QTest::mouseClick(row->findChild<QPushButton *>("DeviceMoreButton"), Qt::LeftButton);
    QMenu *menu = popupMenu();
    ASSERT_NE(menu, nullptr);
    auto *move = menu->findChild<QMenu *>("GroupMoveMenu");
    ASSERT_NE(move, nullptr);
    menu->hide();
    move->popup(window.mapToGlobal(QPoint(200, 200)));
    clickEntry(move, QStringLiteral("Biuro"));
    ASSERT_TRUE(testing::WaitUntil([&] {
        const auto *group = window.GroupState().Devices->Find(m_host.deviceId());
        return group && *group == (*window.GroupState().Groups)[0]->Id;
    }));
    QTest::mouseClick(window.ViewButton, Qt::LeftButton);
    QApplication::processEvents();
    pictures(window, "main-computers-tiles");
    // Colours written into the tile's and the group's own style sheets follow a theme switch.
    chooseTheme(window, "dark");
    auto *gaugeFrame = window.ContactWidget(m_host.deviceId())->findChild<QFrame *>("DeviceGauge");
    auto *groupHeader = window.ComputerList->findChild<QFrame *>("ComputerGroupDropTarget");
    ASSERT_TRUE(gaugeFrame && groupHeader);
    EXPECT_TRUE(
        gaugeFrame->styleSheet().contains(Appearance::Resolve(QStringLiteral("#F0F5F9")).name()));
    EXPECT_TRUE(
        groupHeader->styleSheet().contains(Appearance::Resolve(QStringLiteral("#FFFFFF")).name()));
    chooseTheme(window, "light");

    // Its details: the readings with the system line, in the dialog that Escape closes.
    const auto openDetails = [&]() -> QDialog * {
        QWidget *tile = window.ContactWidget(m_host.deviceId());
        if (!tile)
            return nullptr;
        QTest::mouseClick(tile->findChild<QPushButton *>("DeviceMoreButton"), Qt::LeftButton);
        QMenu *more = popupMenu();
        if (!more)
            return nullptr;
        clickEntry(more, QStringLiteral("Informacje o komputerze"));
        return modalDialog();
    };
    QDialog *details = openDetails();
    ASSERT_NE(details, nullptr);
    auto views = descendants<ComputerInformationView>(details, "ComputerInformationDetails");
    ASSERT_EQ(views.size(), 1u);
    EXPECT_TRUE(views.front()->Summary()->text().startsWith(system + "\r\n"))
        << views.front()->Summary()->text().toStdString();
    EXPECT_TRUE(views.front()->State()->text().startsWith(QString::fromUtf8("Ostatni stan: ")));
    QTest::keyClick(details, Qt::Key_Escape);
    ASSERT_TRUE(testing::WaitUntil([&] { return window.DeviceDetailsDialog() == nullptr; }));
    dialogPictures(window, "main-device-details", openDetails);

    // The statistics page lists the open session with its account and computer.
    QTest::mouseClick(window.StatisticsNav, Qt::LeftButton);
    window.ManagementTabs->setCurrentIndex(0);
    // The server names the computer as its host registered itself, by its ID without a name.
    const Value registered = hostField("name");
    const std::string named = registered.is_string() ? registered.get<std::string>() : "";
    const QString who = QString::fromLatin1(kUser) + QString::fromUtf8(" → ")
        + QString::fromStdString(named.empty() ? m_host.deviceId() : named);
    QStringList listed;
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
            listed.clear();
            for (auto *entry : window.LiveSessions->findChildren<QWidget *>("StatisticsRow")) {
                if (!entry->isHidden())
                    listed << labelText(entry, "SessionWho");
            }
            return listed == QStringList {who};
        },
        30s))
        << listed.join(" | ").toStdString() << "; "
        << window.StatisticsSummary->text().toStdString();
    EXPECT_TRUE(window.StatisticsSummary->text().startsWith(QString::fromUtf8("Aktywne: 1")))
        << window.StatisticsSummary->text().toStdString();
    pictures(window, "main-statistics");

    session->EndSession();
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// The testbed's catalog is signed and lists a newer build than this one: the window shows the
// badge, names the version, and its flyout offers the earlier release.
TEST_F(MainWindowE2eTest, TheSignedCatalogOffersAnUpdate)
{
    MainWindow window(online());
    window.resize(1100, 760);
    window.ShowForUser();
    ASSERT_TRUE(testing::WaitUntil([&] { return window.Polling(); }, 30s));
    EXPECT_TRUE(window.UpdateBadge->isHidden());

    // The button asks the core, which checks the catalog's signature; the install is declined.
    QTest::mouseClick(window.UpdateButton, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    QDialog *question = modalDialog();
    ASSERT_NE(question, nullptr) << window.NoticeText->text().toStdString();
    EXPECT_FALSE(window.UpdateBadge->isHidden());
    EXPECT_EQ(window.UpdateButton->toolTip(), QString::fromUtf8("Dostępna aktualizacja: 0.4.4"));
    QTest::keyClick(question, Qt::Key_Escape);
    ASSERT_TRUE(testing::WaitUntil([&] { return QApplication::activeModalWidget() == nullptr; }));
    EXPECT_FALSE(window.Updating());

    // The flyout opens on the button's arrow and runs its own loop until it closes.
    QStringList offered;
    QTimer::singleShot(0, [&] {
        testing::WaitUntil(
            [&] { return !window.UpdateHistoryItems->findChildren<QPushButton *>().isEmpty(); },
            30s);
        for (auto *entry : window.UpdateHistoryItems->findChildren<QPushButton *>())
            offered << entry->text();
        if (QWidget *popup = QApplication::activePopupWidget())
            popup->close();
    });
    const QPoint arrow(window.UpdateButton->width() - 6, window.UpdateButton->height() / 2);
    QTest::mouseClick(window.UpdateButton, Qt::LeftButton, Qt::NoModifier, arrow);
    EXPECT_EQ(offered, QStringList {QString::fromUtf8("0.4.2 · 61")});

    // The update settings beside the offer.
    window.SelectPage(QStringLiteral("settings"), QStringLiteral("Ustawienia"));
    for (QWidget *up = window.AutoUpdateBox->parentWidget(); up; up = up->parentWidget()) {
        if (auto *scroll = qobject_cast<QScrollArea *>(up)) {
            scroll->ensureWidgetVisible(window.AutoUpdateBox, 0, 200);
            break;
        }
    }
    EXPECT_FALSE(window.AutoUpdateBox->isChecked());
    pictures(window, "main-update-settings");
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

} // namespace
} // namespace desktop
