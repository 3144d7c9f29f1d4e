// The main window's sidebar and support page as they are painted, in both themes: the colours
// come from the theme tables, and the texts and icons on the sidebar's dark surface stay light.

#include "desktop/look/app_styles.h"
#include "desktop/look/appearance.h"
#include "desktop/look/computer_information_view.h"
#include "desktop/look/icons.h"
#include "desktop/look/look_test_support.h"
#include "desktop/main/auth_dialog.h"
#include "desktop/main/main_window_test_support.h"
#include "desktop/main/statistics_charts.h"
#include "desktop/test_support.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QSvgRenderer>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace desktop {
namespace {

class MainWindowLookTest : public ::testing::Test
{
protected:
    void SetUp() override { testing::StartLightLook(); }
    void TearDown() override { testing::EndLook(); }

    testing::PrivateHome m_home;
};

bool near(QColor a, QColor b, int tolerance = 3)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

::testing::AssertionResult nearColour(QColor got, QColor want, int tolerance = 3)
{
    if (near(got, want, tolerance))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
        << got.name().toStdString() << " where " << want.name().toStdString() << " was wanted";
}

::testing::AssertionResult nearColour(QColor got, const char *want, int tolerance = 3)
{
    return nearColour(got, QColor::fromString(QString::fromLatin1(want)), tolerance);
}

// A translucent #AARRGGBB fill over what was there.
QColor over(const char *fill, QColor below)
{
    const QColor f = QColor::fromString(QString::fromLatin1(fill));
    const double a = f.alphaF();
    return QColor::fromRgbF(float(f.redF() * a + below.redF() * (1 - a)),
        float(f.greenF() * a + below.greenF() * (1 - a)),
        float(f.blueF() * a + below.blueF() * (1 - a)));
}

// The share of a widget's pixels that are (nearly) the given colour.
double share(QWidget *widget, QColor colour, int tolerance = 24)
{
    const QImage image = widget->grab().toImage();
    int hits = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            hits += near(image.pixelColor(x, y), colour, tolerance) ? 1 : 0;
    }
    return image.isNull() ? 0 : double(hits) / (image.width() * image.height());
}

QColor textColour(QLabel *label)
{
    label->ensurePolished();
    return label->palette().color(QPalette::WindowText);
}

struct Look
{
    const char *theme;
    QAction *MainWindow::*item; // the sidebar's theme menu item
    const char *sidebarTop; // the sidebar surface's first stop
    const char *selected; // the selected navigation button's fill
};

TEST_F(MainWindowLookTest, SidebarTextsAndIconsStayLightOnItsDarkSurface)
{
    MainWindow window(testing::OfflineWindowOptions());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    for (const Look &look : {Look {"light", &MainWindow::DayThemeItem, "#103F63", "#185782"},
             Look {"dark", &MainWindow::NightThemeItem, "#102D45", "#205B80"}}) {
        SCOPED_TRACE(look.theme);
        (window.*look.item)->trigger();
        QApplication::processEvents();
        ASSERT_EQ(Appearance::Dark(), std::string_view(look.theme) == "dark");

        // The sidebar and the title bar wear the sidebar surface in both themes.
        EXPECT_TRUE(nearColour(window.Sidebar->grab().toImage().pixelColor(1, 1), look.sidebarTop));
        EXPECT_TRUE(
            nearColour(window.AppTitlebar->grab().toImage().pixelColor(1, 1), look.sidebarTop));

        // The selected page button: its fill, and its text in white.
        QPushButton *support = window.SupportNav;
        EXPECT_TRUE(nearColour(
            support->grab().toImage().pixelColor(6, support->height() / 2), look.selected));
        auto *supportText = support->findChild<QLabel *>("NavText");
        ASSERT_NE(supportText, nullptr);
        EXPECT_EQ(textColour(supportText), QColor("#FFFFFF"));
        EXPECT_GT(share(supportText, Qt::white, 40), 0.03) << "the text is drawn light";
        // Another page button's text in the navigation colour.
        auto *computersText = window.ComputersNav->findChild<QLabel *>("NavText");
        ASSERT_NE(computersText, nullptr);
        EXPECT_EQ(textColour(computersText), QColor("#DDEAF5"));

        // The sign-in button: its fill and its name in white.
        EXPECT_TRUE(
            nearColour(window.AccountButton->grab().toImage().pixelColor(
                           window.AccountButton->width() - 5, window.AccountButton->height() / 2),
                Appearance::Dark() ? "#103C5C" : "#134B72"));
        EXPECT_EQ(window.AccountName->text(), "Zaloguj się");
        EXPECT_EQ(textColour(window.AccountName), QColor("#FFFFFF"));
        EXPECT_GT(share(window.AccountName, Qt::white, 40), 0.03);

        // The theme button: a filled circle with its white glyph.
        QToolButton *theme = window.ThemeMenuButton;
        EXPECT_FALSE(theme->icon().isNull());
        EXPECT_TRUE(
            nearColour(theme->grab().toImage().pixelColor(theme->width() / 2, 5), "#245D81", 6));
        EXPECT_GT(share(theme, Qt::white, 40), 0.01) << "the glyph shows";

        // The update button: filled, its version in white.
        QToolButton *update = window.UpdateButton;
        EXPECT_TRUE(nearColour(
            update->grab().toImage().pixelColor(update->width() / 3, update->height() - 6),
            "#245D81", 6));
        EXPECT_EQ(textColour(window.VersionLabel), QColor("#FFFFFF"));
        EXPECT_FALSE(window.VersionLabel->text().isEmpty());
        EXPECT_GT(share(window.VersionLabel, Qt::white, 60), 0.03);
    }
}

TEST_F(MainWindowLookTest, PageButtonTextTurnsWhiteUnderThePointer)
{
    MainWindow window(testing::OfflineWindowOptions());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // A page button that is not selected.
    window.ComputersNav->show();
    QApplication::processEvents();
    auto *text = window.ComputersNav->findChild<QLabel *>("NavText");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(textColour(text), QColor("#DDEAF5"));
    const QPoint fill(6, window.ComputersNav->height() / 2);
    const QColor sidebar
        = window.grab().toImage().pixelColor(window.ComputersNav->mapTo(&window, fill));
    // From elsewhere in the window first: the pointer enters the button.
    QTest::mouseMove(window.PageTitle, window.PageTitle->rect().center());
    QTest::mouseMove(window.ComputersNav, window.ComputersNav->rect().center());
    ASSERT_TRUE(testing::WaitUntil([&] { return window.ComputersNav->underMouse(); }));
    EXPECT_EQ(textColour(text), QColor("#FFFFFF"));
    EXPECT_TRUE(
        nearColour(window.grab().toImage().pixelColor(window.ComputersNav->mapTo(&window, fill)),
            over("#9024648F", sidebar), 4))
        << "the hover fill over the sidebar";
    QTest::mouseMove(window.SupportNav, window.SupportNav->rect().center());
    ASSERT_TRUE(testing::WaitUntil([&] { return !window.ComputersNav->underMouse(); }));
    EXPECT_EQ(textColour(text), QColor("#DDEAF5"));
}

// The support page: its cards at the top on the window's own background, the autostart box
// below them in the page's last row, and nothing painted grey between.
TEST_F(MainWindowLookTest, SupportPageCardsSitOnTheWindowBackground)
{
    MainWindow window(testing::OfflineWindowOptions());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    for (const char *theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        Appearance::Select(QString::fromLatin1(theme));
        QApplication::processEvents();
        QWidget *page = window.SupportPage;
        const QPoint cards = window.SupportColumns->mapTo(page, QPoint(0, 0));
        EXPECT_LE(cards.y(), 1) << "the cards start at the page's top";
        const QPoint box = window.AutostartBox->mapTo(page, QPoint(0, 0));
        EXPECT_GE(box.y(), cards.y() + window.SupportColumns->height() + 18);
        // Between the cards and the box the page shows the window's background.
        const QImage image = window.grab().toImage();
        const int gapY = (cards.y() + window.SupportColumns->height() + box.y()) / 2;
        const QColor background = Appearance::Brush("#F3F6FA")->color();
        for (int x : {2, page->width() / 2, page->width() - 3}) {
            EXPECT_TRUE(
                nearColour(image.pixelColor(page->mapTo(&window, QPoint(x, gapY))), background, 2))
                << "at " << x << "," << gapY;
        }
    }
}

// The statistics page's tabs and the pane below them follow the theme: the pane shows the
// window's background, the chosen tab's text is the theme's text colour and the others are
// muted, and no light grey of the platform's own look is left.
TEST_F(MainWindowLookTest, StatisticsTabsFollowTheTheme)
{
    MainWindow window(testing::OfflineWindowOptions());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.SupportPage->hide();
    window.StatisticsPage->show();
    QTabWidget *tabs = window.ManagementTabs;
    tabs->setCurrentIndex(0);
    for (const char *theme : {"dark", "light"}) {
        SCOPED_TRACE(theme);
        Appearance::Select(QString::fromLatin1(theme));
        QApplication::processEvents();
        const QColor background = Appearance::Brush("#F3F6FA")->color();
        const QImage image = window.grab().toImage();
        // The pane, away from the empty list's note.
        const QWidget *page = tabs->currentWidget();
        for (QPoint at : {QPoint(page->width() / 2, page->height() - 5),
                 QPoint(page->width() - 5, page->height() / 2)}) {
            EXPECT_TRUE(nearColour(image.pixelColor(page->mapTo(&window, at)), background, 2))
                << "at " << at.x() << "," << at.y();
        }
        QTabBar *bar = tabs->tabBar();
        // Around the tabs' texts the bar shows the background too.
        EXPECT_TRUE(nearColour(
            image.pixelColor(bar->mapTo(&window, bar->tabRect(1).topLeft() + QPoint(2, 2))),
            background, 2));
        // The texts, as the window shows them: the chosen tab in the text colour, the others
        // muted, and no grey of the platform's own tabs.
        const QRect area(bar->mapTo(&window, QPoint(0, 0)), bar->size());
        const QImage tabsImage = image.copy(area);
        auto drawn = [&](int index, QColor colour, int tolerance = 24) {
            const QRect r = bar->tabRect(index);
            int hits = 0;
            for (int y = r.top(); y <= r.bottom(); ++y) {
                for (int x = r.left(); x <= r.right(); ++x)
                    hits += near(tabsImage.pixelColor(x, y), colour, tolerance) ? 1 : 0;
            }
            return hits;
        };
        EXPECT_EQ(drawn(1, QColor("#EFEFEF"), 2), 0) << "no platform grey";
        EXPECT_GT(drawn(0, Appearance::Brush("#20364B")->color()), 20) << "the chosen tab";
        EXPECT_GT(drawn(1, Appearance::Brush("#657A8D")->color()), 20) << "another tab";
    }
}

// The statistics cards and a computer's information set their own text sizes; the sheet's rule
// for every widget, which brings the window's 14 px and text colour, leaves them as set, in both
// themes.
TEST_F(MainWindowLookTest, OwnTextSizesHoldUnderTheApplicationStyles)
{
    QWidget window;
    window.resize(900, 600);
    auto *stack = new QVBoxLayout(&window);
    QWidget *charts = StatisticsCharts::Build(base::json::Value::object(), &window);
    stack->addWidget(charts);
    auto *view = new ComputerInformationView(&window);
    view->Update(nullptr);
    stack->addWidget(view);
    auto *plain = new QLabel(QStringLiteral("Tekst"), &window);
    stack->addWidget(plain);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto label = [&](QWidget *root, const char *name) {
        auto *found = root->findChild<QLabel *>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    };
    QLabel *note = nullptr;
    for (QLabel *text : charts->findChildren<QLabel *>()) {
        if (text->text() == "Na podstawie dostępnej historii")
            note = text;
    }
    ASSERT_NE(note, nullptr);
    for (const char *theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        Appearance::Select(QString::fromLatin1(theme));
        QApplication::processEvents();
        struct Text
        {
            QLabel *label;
            int pixels;
            int weight;
            const char *colour; // light-theme text, as Appearance maps it
        };
        const Text texts[] = {
            {label(charts, "count-total"), 18, QFont::DemiBold, "#0076C8"},
            {label(charts, "time-total"), 18, QFont::DemiBold, "#0076C8"},
            {note, 11, QFont::Normal, "#657A8D"},
            {view->State(), 12, QFont::Normal, "#657A8D"},
            {plain, 14, QFont::Normal, "#20364B"},
        };
        for (const Text &text : texts) {
            SCOPED_TRACE(
                text.label->objectName().toStdString() + " " + text.label->text().toStdString());
            text.label->ensurePolished();
            EXPECT_EQ(QFontInfo(text.label->font()).pixelSize(), text.pixels);
            EXPECT_EQ(text.label->font().weight(), text.weight);
            EXPECT_EQ(text.label->palette().color(QPalette::WindowText),
                Appearance::Brush(QString::fromLatin1(text.colour))->color());
        }
        // As drawn: the totals' figures stand taller than the window's text.
        auto inkHeight = [](QLabel *text) {
            const QImage image = text->grab().toImage();
            const QColor paper = image.pixelColor(0, 0);
            int top = image.height(), bottom = -1;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    if (!near(image.pixelColor(x, y), paper, 60)) {
                        top = std::min(top, y);
                        bottom = std::max(bottom, y);
                    }
                }
            }
            return bottom - top + 1;
        };
        plain->setText(QStringLiteral("0"));
        EXPECT_GT(inkHeight(label(charts, "count-total")), inkHeight(plain) + 2);
        plain->setText(QStringLiteral("Tekst"));
    }
}

// The sign-in dialog's tabs stand on a line of the theme's border colour, in the dark theme too,
// and its heading is 23 px bold.
TEST_F(MainWindowLookTest, SignInTabsStandOnTheThemesLine)
{
    AuthDialog dialog(nullptr, [](const AuthInput &) -> QCoro::Task<Outcome<base::json::Value>> {
        co_return base::json::Value::object();
    });
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    auto *tabs = dialog.findChild<QTabBar *>(QStringLiteral("AuthTabs"));
    ASSERT_NE(tabs, nullptr);
    auto *heading = dialog.findChild<QLabel *>(QStringLiteral("AuthHeading"));
    ASSERT_NE(heading, nullptr);
    EXPECT_EQ(QFontInfo(heading->font()).pixelSize(), 23);
    EXPECT_TRUE(heading->font().bold());
    for (const char *theme : {"dark", "light"}) {
        SCOPED_TRACE(theme);
        Appearance::Select(QString::fromLatin1(theme));
        QApplication::processEvents();
        const QImage image = dialog.grab().toImage();
        const QColor line = Appearance::Brush("#CFDCE7")->color();
        const QColor chosen = Appearance::Brush("#0068AE")->color();
        const QRect bar(tabs->mapTo(&dialog, QPoint(0, 0)), tabs->size());
        // Under the other tab and on to the bar's end: the line, in the theme's colour, and
        // nothing lighter than it in the dark theme.
        for (int x : {tabs->tabRect(1).center().x(), bar.width() - 3}) {
            SCOPED_TRACE(x);
            int hits = 0;
            for (int y = bar.height() - 4; y < bar.height(); ++y) {
                const QColor seen = image.pixelColor(bar.x() + x, bar.y() + y);
                hits += near(seen, line, 6) ? 1 : 0;
                if (Appearance::Dark()) {
                    EXPECT_LE(seen.lightness(), line.lightness() + 6) << seen.name().toStdString();
                }
            }
            EXPECT_GE(hits, 1) << "the line";
        }
        // Under the chosen tab: its mark in the theme's accent.
        int marked = 0;
        for (int y = bar.height() - 4; y < bar.height(); ++y) {
            marked += near(image.pixelColor(bar.x() + tabs->tabRect(0).center().x(), bar.y() + y),
                          chosen, 6)
                ? 1
                : 0;
        }
        EXPECT_GE(marked, 2) << "the chosen tab's mark";
    }
}

// The title bar's window buttons draw their glyphs in the fixed #0076C8 of the line icons, the
// same in both themes, on the sidebar's surface. (At 16 px a 1.7 stroke is about one pixel wide,
// so a line between two pixel rows shows at part strength in either theme.)
TEST_F(MainWindowLookTest, TitleBarGlyphsKeepTheIconColourInBothThemes)
{
    MainWindow window(testing::OfflineWindowOptions());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QColor stroke("#0076C8");
    for (const char *theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        Appearance::Select(QString::fromLatin1(theme));
        QApplication::processEvents();
        const QImage image = window.grab().toImage();
        for (QPushButton *button :
            {window.MinimizeWindow, window.MaximizeWindow, window.CloseWindow}) {
            SCOPED_TRACE(button->objectName().toStdString());
            // The glyph itself: its most covered pixels are the icon colour.
            const QImage glyph = button->icon().pixmap(button->iconSize()).toImage();
            QColor strongest(Qt::transparent);
            for (int y = 0; y < glyph.height(); ++y) {
                for (int x = 0; x < glyph.width(); ++x) {
                    if (glyph.pixelColor(x, y).alpha() > strongest.alpha())
                        strongest = glyph.pixelColor(x, y);
                }
            }
            EXPECT_GE(strongest.alpha(), 128);
            EXPECT_TRUE(nearColour(strongest, stroke, 2));
            // As the window shows it: on the sidebar's surface, nothing of it lighter than the
            // icon colour.
            const QRect area(button->mapTo(&window, QPoint(0, 0)), button->size());
            EXPECT_TRUE(nearColour(image.pixelColor(area.topLeft() + QPoint(1, 1)),
                Appearance::Dark() ? "#102D45" : "#103F63", 24));
            for (int y = area.top(); y <= area.bottom(); ++y) {
                for (int x = area.left(); x <= area.right(); ++x)
                    ASSERT_LE(image.pixelColor(x, y).lightness(), stroke.lightness() + 2);
            }
        }
        // The cross and the square have whole pixels of the stroke.
        for (QPushButton *button : {window.MaximizeWindow, window.CloseWindow})
            EXPECT_GT(share(button, stroke, 6), 0.005) << button->objectName().toStdString();
    }
}

// The pixels of an icon as a control shows it.
QImage drawn(const QIcon &icon, QSize size)
{
    return icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
}

// The window's own line icons, drawn from their path data: the support page's screen with code
// brackets, the computers' monitor, the gear of Settings, the Back arrow, the copy sheets and
// the circular arrow; "Nowa grupa" shows a folder with a plus.
TEST_F(MainWindowLookTest, OwnLineIconsAreTheirPathData)
{
    const std::pair<const char *, const char *> paths[] = {
        {"MonitorIcon", "M2,3 L22,3 L22,17 L2,17 Z M8,21 L16,21 M12,17 L12,21"},
        {"SupportIcon",
            "M3,4 L21,4 L21,17 L3,17 Z M8,21 L16,21 M12,17 L12,21 M8,8 L5,10 L8,12 M16,8 L19,10 "
            "L16,12"},
        {"UserIcon", "M16,7 A4,4 0 1 1 8,7 A4,4 0 1 1 16,7 M4,22 L4,19 C4,12 20,12 20,19 L20,22"},
        {"CopyIcon", "M8,8 L21,8 L21,21 L8,21 Z M16,8 L16,3 L3,3 L3,16 L8,16"},
        {"RefreshIcon", "M20,8 A9,9 0 1 0 21,15 M20,3 L20,9 L14,9"},
        {"EditIcon", "M3,16 L3,21 L8,21 L21,8 L16,3 Z M13,6 L18,11"},
        {"BackIcon", "M15,5 L8,12 L15,19 M8,12 L21,12"},
    };
    for (const auto &[name, data] : paths)
        EXPECT_EQ(Icons::Data(QString::fromLatin1(name)), QString::fromLatin1(data)) << name;
    const QString gear = Icons::Data(QStringLiteral("SettingsIcon"));
    EXPECT_TRUE(gear.startsWith("M8.94,4.61 L10.34,4.17 L9.82,1.73")) << gear.toStdString();
    EXPECT_TRUE(gear.endsWith("M15.3,12 A3.3,3.3 0 1 1 8.7,12 A3.3,3.3 0 1 1 15.3,12"));

    MainWindow window(testing::OfflineWindowOptions());
    const std::pair<QAbstractButton *, const char *> buttons[] = {
        {window.SettingsButton, "SettingsIcon"},
        {window.BackButton, "BackIcon"},
        {window.CopyIdButton, "CopyIcon"},
        {window.CopyPasswordButton, "CopyIcon"},
        {window.RandomPasswordButton, "RefreshIcon"},
        {window.StatisticsRefreshButton, "RefreshIcon"},
        {window.AddGroupButton, "folder-plus"},
    };
    for (const auto &[button, icon] : buttons) {
        SCOPED_TRACE(button->objectName().toStdString());
        const QSize size = button->iconSize();
        EXPECT_EQ(
            drawn(button->icon(), size), drawn(Icons::Icon(QString::fromLatin1(icon), false), size))
            << icon;
    }
    const std::pair<QPushButton *, const char *> navs[]
        = {{window.SupportNav, "SupportIcon"}, {window.ComputersNav, "MonitorIcon"}};
    for (const auto &[nav, icon] : navs) {
        Glyph *glyph = nullptr;
        for (QWidget *child : nav->findChildren<QWidget *>()) {
            if (auto *g = dynamic_cast<Glyph *>(child))
                glyph = g;
        }
        ASSERT_NE(glyph, nullptr) << nav->objectName().toStdString();
        EXPECT_EQ(glyph->Name(), QString::fromLatin1(icon));
    }
}

// The same path stroked as given, for comparison.
QImage stroked(const QString &data, const char *colour, double width, QSize size)
{
    const QString svg = QStringLiteral(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 "
        "24\"><path d=\"%1\" fill=\"none\" stroke=\"%2\" stroke-width=\"%3\" "
        "stroke-linecap=\"round\" stroke-linejoin=\"round\"/></svg>")
                            .arg(data, QString::fromLatin1(colour), QString::number(width));
    QSvgRenderer renderer(svg.toUtf8());
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    painter.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

// The largest difference of any channel between two pictures of one size.
int largestDifference(const QImage &a, const QImage &b)
{
    int largest = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
            largest
                = std::max({largest, std::abs(p.red() - q.red()), std::abs(p.green() - q.green()),
                    std::abs(p.blue() - q.blue()), std::abs(p.alpha() - q.alpha())});
        }
    }
    return largest;
}

// Back and Settings in the page header are stroked with the theme's #294A66 (#AFCCE3 when dark),
// Back at 1.8 and Settings at 1.6, not with the other icons' fixed #0076C8 at 1.7; a theme switch
// recolours them.
TEST_F(MainWindowLookTest, BackAndSettingsIconsFollowTheTheme)
{
    MainWindow window(testing::OfflineWindowOptions());
    window.resize(1200, 800);
    window.BackButton->show();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    struct Case
    {
        QPushButton *MainWindow::*button;
        const char *icon;
        double width;
    };
    for (const char *theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        Appearance::Select(QString::fromLatin1(theme));
        QApplication::processEvents();
        const bool dark = std::string_view(theme) == "dark";
        const char *colour = dark ? "#AFCCE3" : "#294A66";
        for (const Case &c : {Case {&MainWindow::BackButton, "BackIcon", 1.8},
                 Case {&MainWindow::SettingsButton, "SettingsIcon", 1.6}}) {
            QPushButton *button = window.*c.button;
            SCOPED_TRACE(button->objectName().toStdString());
            const QString data = Icons::Data(QString::fromLatin1(c.icon));
            // At the button's own size and large enough that a tenth of a unit of stroke is
            // several pixels of edge.
            for (const QSize size : {button->iconSize(), QSize(96, 96)}) {
                EXPECT_LE(largestDifference(
                              drawn(button->icon(), size), stroked(data, colour, c.width, size)),
                    8)
                    << size.width() << " px";
            }
            EXPECT_GT(largestDifference(drawn(button->icon(), QSize(96, 96)),
                          stroked(data, colour, 1.7, QSize(96, 96))),
                32)
                << "the width tells apart";
            // As the window shows it: whole pixels of the theme's colour, none of #0076C8.
            EXPECT_GT(share(button, QColor::fromString(QString::fromLatin1(colour)), 10), 0.01);
            EXPECT_EQ(share(button, QColor("#0076C8"), 40), 0);
        }
    }
}

// The "Lista"/"Kafelki" switch stands on a rounded pill of the theme's #EAF0F5; plain buttons
// are as tall as primary ones.
TEST_F(MainWindowLookTest, ViewSwitchPillAndButtonHeights)
{
    MainWindow window(testing::OfflineWindowOptions());
    window.resize(1200, 800);
    window.show();
    window.SelectPage(QStringLiteral("computers"), QStringLiteral("Moje urządzenia"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QApplication::processEvents();
    auto *pill = window.findChild<QFrame *>(QStringLiteral("DirectoryViewPill"));
    ASSERT_NE(pill, nullptr);
    EXPECT_EQ(window.ListViewButton->parentWidget(), pill);
    EXPECT_EQ(window.ViewButton->parentWidget(), pill);
    EXPECT_EQ(window.ListViewButton->geometry().topLeft(), QPoint(3, 3)) << "padding 3";
    EXPECT_EQ(window.ViewButton->x(), window.ListViewButton->geometry().right() + 1);
    for (const char *theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        Appearance::Select(QString::fromLatin1(theme));
        QApplication::processEvents();
        const QImage image = window.grab().toImage();
        const QPoint at = pill->mapTo(&window, QPoint(0, 0));
        const QColor ground = Appearance::Brush(QStringLiteral("#EAF0F5"))->color();
        // Between the segments' edges and the pill's: its ground; its corner is rounded away
        // onto the window's background.
        EXPECT_TRUE(nearColour(image.pixelColor(at + QPoint(pill->width() / 2, 1)), ground, 2));
        EXPECT_TRUE(nearColour(
            image.pixelColor(at), Appearance::Brush(QStringLiteral("#F3F6FA"))->color(), 2));
    }

    QWidget box;
    auto *layout = new QVBoxLayout(&box);
    auto *plain = new QPushButton(QStringLiteral("Anuluj"), &box);
    auto *primary = new QPushButton(QStringLiteral("Zapisz"), &box);
    AppStyles::SetClasses(primary, {QStringLiteral("primary")});
    layout->addWidget(plain);
    layout->addWidget(primary);
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    EXPECT_EQ(plain->height(), 40);
    EXPECT_EQ(primary->height(), 40);
    EXPECT_EQ(window.AddGroupButton->sizeHint().height(), 40);
}

// A password wider than its box shrinks uniformly to fit it; a short one keeps its 20 px.
TEST_F(MainWindowLookTest, LongHostPasswordShrinksToFit)
{
    MainWindow window(testing::OfflineWindowOptions());
    window.resize(1100, 760);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const int cardWidth = window.SupportHostCard->width();
    for (const QString &password : {QString(64, QLatin1Char('W')), QStringLiteral("k3Lp9qZt")}) {
        SCOPED_TRACE(password.size());
        window.ApplyHostState(base::json::Value {
            {"id", "123456789012"}, {"manage", true}, {"random_password", password.toStdString()}});
        QApplication::processEvents();
        EXPECT_EQ(window.HostPassword->text(), password);
        const int room = window.HostPassword->contentsRect().width();
        const int needed = QFontMetrics(window.HostPassword->font())
                               .horizontalAdvance(window.HostPassword->text());
        EXPECT_LE(needed, room);
        EXPECT_LE(window.HostPassword->height(), 30);
        EXPECT_EQ(window.SupportHostCard->width(), cardWidth) << "the card keeps its width";
        if (password.size() > 10)
            EXPECT_LT(window.HostPassword->font().pixelSize(), 20);
        else
            EXPECT_EQ(window.HostPassword->font().pixelSize(), 20);
    }
}

// Chooses an entry of the sidebar's theme menu as a user does: a click on the button opens the
// menu, which runs its own loop until a click on the entry closes it.
void chooseInSidebar(MainWindow &window, const QString &entry)
{
    QTimer::singleShot(0, &window, [entry] {
        QMenu *menu = nullptr;
        testing::WaitUntil([&] {
            menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            return menu != nullptr;
        });
        ASSERT_NE(menu, nullptr) << "the theme menu did not open";
        for (QAction *action : menu->actions()) {
            if (action->text() == entry) {
                QTest::mouseClick(
                    menu, Qt::LeftButton, Qt::NoModifier, menu->actionGeometry(action).center());
                return;
            }
        }
        ADD_FAILURE() << "no entry " << entry.toStdString();
        menu->close();
    });
    QTest::mouseClick(window.ThemeMenuButton, Qt::LeftButton);
}

// Chooses in the settings' theme box with the keyboard, one step up or down at a time.
void chooseInSettings(MainWindow &window, int steps)
{
    window.SelectPage(QStringLiteral("settings"), QStringLiteral("Ustawienia"));
    window.ThemePicker->setFocus();
    for (int i = 0; i < std::abs(steps); ++i)
        QTest::keyClick(window.ThemePicker, steps > 0 ? Qt::Key_Down : Qt::Key_Up);
}

QImage iconImage(const QIcon &icon)
{
    return icon.pixmap(QSize(20, 20)).toImage();
}

// Whatever way the theme changes, the settings' box and the sidebar's button both show the
// theme in force: the box's entry, the button's glyph (sun, moon or the half circle) and tip,
// and the checked entry of its menu.
TEST_F(MainWindowLookTest, BothThemeControlsShowTheThemeInForce)
{
    struct Way
    {
        const char *name;
        const char *saved; // the preference read at start-up
        std::function<void(MainWindow &, FakeSystemTheme &)> change; // once the window is open
        const char *shown; // what both controls then show
        bool dark; // the window's look
    };
    const Way ways[] = {
        {"the preference read at start-up", "dark", nullptr, "dark", true},
        {"the settings' box", "light",
            [](MainWindow &window, FakeSystemTheme &) { chooseInSettings(window, 1); }, "dark",
            true},
        {"the sidebar's menu", "light",
            [](MainWindow &window, FakeSystemTheme &) {
                chooseInSidebar(window, QStringLiteral("Nocny"));
            },
            "dark", true},
        {"another part of the application", "light",
            [](MainWindow &, FakeSystemTheme &) { Appearance::Select(QStringLiteral("dark")); },
            "dark", true},
        {"the sidebar's menu after the box", "light",
            [](MainWindow &window, FakeSystemTheme &) {
                chooseInSettings(window, 1);
                chooseInSidebar(window, QStringLiteral("Dzienny"));
            },
            "light", false},
        {"auto in the box, the system light", "dark",
            [](MainWindow &window, FakeSystemTheme &) { chooseInSettings(window, -2); }, "auto",
            false},
        {"auto following the system to dark", "auto",
            [](MainWindow &, FakeSystemTheme &system) { system.SetDark(true); }, "auto", true},
    };
    struct Control
    {
        const char *theme, *box, *glyph, *tip;
        QAction *MainWindow::*item;
    };
    const Control controls[] = {
        {"light", "Jasny", "sun", "Motyw: Dzienny", &MainWindow::DayThemeItem},
        {"dark", "Ciemny", "moon", "Motyw: Nocny", &MainWindow::NightThemeItem},
        {"auto", "Automatyczny (system)", "theme-auto", "Motyw: Auto", &MainWindow::AutoThemeItem},
    };
    for (const Way &way : ways) {
        SCOPED_TRACE(way.name);
        Appearance::ResetForTesting();
        DesktopPreferences::Current().Theme = way.saved;
        auto owned = std::make_unique<FakeSystemTheme>();
        FakeSystemTheme &system = *owned;
        Appearance::Initialize(
            qobject_cast<QApplication *>(QCoreApplication::instance()), std::move(owned));
        MainWindow window(testing::OfflineWindowOptions());
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        if (way.change)
            way.change(window, system);
        QApplication::processEvents();

        EXPECT_EQ(Appearance::Dark(), way.dark);
        for (const Control &control : controls) {
            const bool shown = std::string_view(control.theme) == way.shown;
            SCOPED_TRACE(control.theme);
            // The button's icon is that glyph's, white on its fill.
            EXPECT_EQ(iconImage(window.ThemeMenuButton->icon())
                    == iconImage(Icons::Icon(QString::fromLatin1(control.glyph), true)),
                shown)
                << control.glyph;
            EXPECT_EQ((window.*control.item)->isChecked(), shown);
            if (!shown)
                continue;
            EXPECT_EQ(window.ThemePicker->currentText().toStdString(), control.box);
            EXPECT_EQ(window.ThemePicker->currentData().toString().toStdString(), control.theme);
            EXPECT_EQ(window.ThemeMenuButton->toolTip().toStdString(), control.tip);
        }
        EXPECT_EQ(Appearance::Choice().toStdString(), way.shown);
    }
}

// The sidebar's account name: one that does not fit ends in "…", painted so at its width and
// font, with the whole name in the account button's tool tip (the name lets the pointer through
// to the button); one that fits shows whole, with no tip. A larger font cuts it again.
TEST_F(MainWindowLookTest, ACutAccountNameEndsInAnEllipsisAndIsWholeInTheTip)
{
    struct Case
    {
        const char *name;
        int fontPixels; // set on the name once shown; 0 keeps the sidebar's
        bool cut;
    };
    const Case cases[] = {
        {"anna.kowalska-wisniewska@example.com", 0, true},
        {"ola", 0, false},
        {"Ola Nowak", 0, false},
        {"Ola Nowak", 40, true},
    };
    MainWindow window(testing::OfflineWindowOptions());
    window.resize(1100, 760);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QLabel *label = window.AccountName;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.fontPixels));
        const QString name = QString::fromUtf8(c.name);
        window.ApplyAccount(base::json::Value {{"id", "1"}, {"name", c.name}, {"role", "member"}});
        if (c.fontPixels > 0) {
            QFont font = label->font();
            font.setPixelSize(c.fontPixels);
            label->setFont(font);
        }
        QApplication::processEvents();
        EXPECT_EQ(label->text(), name) << "the whole name is what is read out";
        const QString expected
            = QFontMetrics(label->font())
                  .elidedText(name, Qt::ElideRight, label->contentsRect().width());
        EXPECT_EQ(expected != name, c.cut) << expected.toStdString();
        if (c.cut) {
            EXPECT_TRUE(expected.endsWith(QChar(0x2026))) << expected.toStdString();
        }
        EXPECT_EQ(window.AccountButton->toolTip().toStdString(), c.cut ? c.name : "");
        // What the label paints is that text: the same as a label given it outright.
        const QSize size = label->size();
        const QImage painted = label->grab().toImage();
        label->setText(expected);
        QApplication::processEvents();
        EXPECT_EQ(label->size(), size);
        EXPECT_TRUE(painted == label->grab().toImage()) << "the name is not painted as it fits";
        label->setText(name);
    }
}

} // namespace
} // namespace desktop
