// The theme's brushes and surfaces, the styles read back from styled widgets, the icons and
// the floating window chrome.

#include "desktop/look/app_styles.h"
#include "desktop/look/appearance.h"
#include "desktop/look/floating_window_chrome.h"
#include "desktop/look/icons.h"
#include "desktop/look/resize_edge.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMainWindow>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QStyleOptionButton>
#include <QTest>
#include <QVBoxLayout>

namespace desktop {
namespace {

class AppearanceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        DesktopPreferences::ResetForTesting();
        Appearance::ResetForTesting();
    }
    void TearDown() override
    {
        Appearance::ResetForTesting();
        DesktopPreferences::ResetForTesting();
    }
    // Initialises with a faked system theme and returns it.
    FakeSystemTheme *initialize(const char *theme)
    {
        DesktopPreferences::Current().Theme = theme;
        auto system = std::make_unique<FakeSystemTheme>();
        FakeSystemTheme *fake = system.get();
        Appearance::Initialize(qApp, std::move(system));
        return fake;
    }

    testing::PrivateHome m_home;
};

QColor pixel(QWidget *widget, QPoint at)
{
    return widget->grab().toImage().pixelColor(at);
}

// Brush lookups ignore the hex digits' case: "#F3F6FA" and "#f3f6fa" give back the same shared
// brush pointer.
TEST_F(AppearanceTest, BrushesAreSharedAndRecolouredInPlace)
{
    initialize("light");
    QBrush *upper = Appearance::Brush("#F3F6FA");
    EXPECT_EQ(upper, Appearance::Brush("#f3f6fa"));
    // An eight-digit colour is read with its first pair as alpha, but the brush keeps only the
    // colour, fully opaque, as the message says.
    QBrush *translucent = Appearance::Brush("#CFFFFFFF");
    // A colour the theme does not list keeps its own value in every theme, as the dark checks
    // below confirm.
    QBrush *unlisted = Appearance::Brush("#123456");
    EXPECT_EQ(upper->color(), QColor("#F3F6FA"));
    EXPECT_EQ(translucent->color(), QColor(255, 255, 255, 255)) << "alpha of the text is dropped";
    EXPECT_EQ(unlisted->color(), QColor("#123456"));

    // Select recolours the brushes already handed out instead of making new ones, so any widget
    // holding one of these pointers sees the dark colour without being touched.
    Appearance::Select("dark");
    EXPECT_TRUE(Appearance::Dark());
    EXPECT_EQ(Appearance::Brush("#f3f6fa"), upper);
    EXPECT_EQ(upper->color(), QColor("#111C28"));
    EXPECT_EQ(translucent->color(), QColor("#1B2A39"));
    EXPECT_EQ(translucent->color().alpha(), 255);
    EXPECT_EQ(unlisted->color(), QColor("#123456"));
    // Selecting a theme also writes the choice back into the preferences.
    EXPECT_EQ(DesktopPreferences::Current().Theme, "dark");
    // Resources holds each brush under "Color" followed by its upper-case hex digits, the same
    // pointer Brush returned.
    EXPECT_EQ(Appearance::Resources().value("ColorF3F6FA"), upper);
    EXPECT_EQ(Appearance::Resources().value("ColorCFFFFFFF"), translucent);
    // The expected total is fixed here, so any entry added to or removed from the resource table
    // has to change it.
    EXPECT_EQ(Appearance::Resources().size(), 38 + 4 + 8);
}

// Surface names are matched exactly: "sidebar" in lower case and any unknown name fall back to the
// same gradient as "Card", while "Sidebar" has its own.
TEST_F(AppearanceTest, SurfacesByExactName)
{
    initialize("light");
    QBrush *card = Appearance::Surface("Card");
    QBrush *other = Appearance::Surface("Anything");
    EXPECT_NE(card, other);
    EXPECT_NE(Appearance::Surface("sidebar"), Appearance::Surface("Sidebar"));
    // Reduces a surface to the colours of its first and last gradient stops, which is what the
    // comparisons below check.
    auto stops = [](QBrush *b) {
        const auto s = b->gradient()->stops();
        return std::make_pair(s.first().second, s.last().second);
    };
    EXPECT_EQ(stops(card), std::make_pair(QColor("#FFFFFF"), QColor("#F5F8FC")));
    EXPECT_EQ(stops(other), stops(card));
    EXPECT_EQ(stops(Appearance::Surface("sidebar")), stops(card));
    EXPECT_EQ(stops(Appearance::Surface("Sidebar")),
        std::make_pair(QColor("#103F63"), QColor("#173752")));
    // The card pointer taken in the light theme now yields dark stops, so surfaces are recoloured
    // in place like brushes.
    Appearance::Select("dark");
    EXPECT_EQ(stops(card), std::make_pair(QColor("#223343"), QColor("#1D2D3D")));
    EXPECT_EQ(
        stops(Appearance::Surface("Muted")), std::make_pair(QColor("#1B2A39"), QColor("#203140")));
    // Surfaces are published in Resources under "Surface" followed by the exact name.
    EXPECT_EQ(Appearance::Resources().value("SurfaceCard"), card);
}

TEST_F(AppearanceTest, ControlsChangeTheirPixelsAndStayTheSame)
{
    initialize("light");
    QMainWindow window;
    auto *central = new QWidget(&window);
    auto *layout = new QVBoxLayout(central);
    auto *label = new QLabel("Halcyra", central);
    label->setMinimumSize(200, 40);
    auto *card = new Card(central);
    card->setMinimumSize(200, 120);
    layout->addWidget(label);
    layout->addWidget(card);
    window.setCentralWidget(central);
    window.resize(320, 260);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // This point lies inside the card, whose minimum size is 200 by 120.
    const QPoint inside(100, 60);
    const QColor cardLight = pixel(card, inside);
    const QColor windowLight = pixel(&window, QPoint(2, 2));
    // The window's ground is the same colour that the brush test shows turning "#111C28" in the
    // dark theme, which the check after Select expects here.
    EXPECT_EQ(windowLight, QColor("#F3F6FA"));

    Appearance::Select("dark");
    // Lets the restyle reach the widgets before any pixel is grabbed.
    QApplication::processEvents();
    // The theme change keeps the same widget objects: nothing is rebuilt, only repainted.
    EXPECT_EQ(window.centralWidget(), central);
    EXPECT_EQ(central->findChild<QLabel *>(), label);
    EXPECT_EQ(pixel(&window, QPoint(2, 2)), QColor("#111C28"));
    const QColor cardDark = pixel(card, inside);
    EXPECT_NE(cardLight, cardDark);
    // Lightness runs from 0 to 255, so below 80 means the card's ground really went dark.
    EXPECT_LT(cardDark.lightness(), 80);
    EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor("#E3EBF3"));

    // A screenshot is written only when this variable names a folder; otherwise the step is
    // skipped.
    const QString folder = qEnvironmentVariable("HALCYRA_SCREENSHOT_DIR");
    if (!folder.isEmpty()) {
        EXPECT_TRUE(window.grab().save(folder + "/look-card-dark.png", "PNG"));
    }
}

TEST_F(AppearanceTest, AutoFollowsTheSystem)
{
    // With "auto" the theme follows the fake system theme, which the test flips directly.
    FakeSystemTheme *system = initialize("auto");
    QBrush *brush = Appearance::Brush("#FFFFFF");
    EXPECT_FALSE(Appearance::Dark());
    int changes = 0;
    // Declared after the counter, so it goes out of scope first, before the counter the callback
    // captures by reference.
    QObject owner;
    Appearance::OnChanged(&owner, [&] { ++changes; });
    // Flipping the system theme switches Dark() at once, recolours the white brush and runs the
    // change callback once.
    system->SetDark(true);
    EXPECT_TRUE(Appearance::Dark());
    EXPECT_EQ(brush->color(), QColor("#1B2A39"));
    EXPECT_EQ(changes, 1);
    system->SetDark(false);
    EXPECT_EQ(brush->color(), QColor("#FFFFFF"));

    // A chosen theme does not follow the system; the choice is compared exactly.
    Appearance::Select("light");
    system->SetDark(true);
    EXPECT_FALSE(Appearance::Dark());
    // "Dark" is not the exact "dark", so it counts as following the system, which was made dark
    // two lines above.
    Appearance::Select("Dark");
    EXPECT_TRUE(Appearance::Dark()) << "anything else follows the system";
}

// What Fusion draws by itself takes the theme's palette, which goes to the widget classes: the
// application's own palette stays the system's. A new system palette takes back every palette
// given to widget classes, as Qt does; the theme's is given again.
TEST_F(AppearanceTest, TheThemesPaletteOutlivesANewSystemPalette)
{
    // The system palette is captured before initialising, both for comparison and to restore it at
    // the end.
    const QPalette system = QGuiApplication::palette();
    initialize("dark");
    // A fresh, polished check box shows the palette given to widget classes, which differs from
    // the application's palette.
    auto base = [] {
        QCheckBox fresh(QStringLiteral("x"));
        fresh.ensurePolished();
        return fresh.palette().color(QPalette::Base).name().toStdString();
    };
    EXPECT_EQ(base(), "#1b2a39");
    // The application palette still carries the system's window colour; only widget classes get
    // the theme's.
    EXPECT_EQ(QGuiApplication::palette().color(QPalette::Window), system.color(QPalette::Window));

    QPalette accent = system;
    accent.setColor(QPalette::Highlight, QColor("#AA3355"));
    // Setting an application palette makes Qt drop the palettes given to widget classes; the check
    // below shows the theme's is given again.
    QApplication::setPalette(accent); // the system's colours change, its theme stays light
    EXPECT_EQ(base(), "#1b2a39");
    EXPECT_EQ(QGuiApplication::palette().color(QPalette::Highlight), QColor("#AA3355"));
    // Restores the system palette so later tests do not start from the accent one.
    QApplication::setPalette(system);
}

TEST_F(AppearanceTest, StylesReadFromStyledWidgets)
{
    initialize("light");
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    QPushButton *icon = Icons::Button("copy", "Kopiuj", {}, false, &window);
    QPushButton *compact = Icons::Button("copy", "Kopiuj", {}, false, &window);
    // The "compact" class shrinks the 40 by 40 icon button to 30 by 30.
    AppStyles::AddClass(compact, "compact");
    auto *nav = new QPushButton("Komputery", &window);
    // A button with both "nav" and "selected" gets a different ground from one with "selected"
    // alone, as the pixels below show.
    AppStyles::SetClasses(nav, {"nav", "selected"});
    auto *plain = new QPushButton("Zwykły", &window);
    AppStyles::SetClasses(plain, {"selected"});
    auto *disabled = Icons::Button("trash", "Usuń", {}, false, &window);
    disabled->setEnabled(false);
    for (QWidget *w :
        {static_cast<QWidget *>(icon), static_cast<QWidget *>(compact), static_cast<QWidget *>(nav),
            static_cast<QWidget *>(plain), static_cast<QWidget *>(disabled)})
        layout->addWidget(w, 0, Qt::AlignLeft);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    EXPECT_EQ(icon->size(), QSize(40, 40));
    EXPECT_EQ(compact->size(), QSize(30, 30));
    EXPECT_EQ(compact->minimumSizeHint().height(), 30);
    QStyleOptionButton option;
    option.initFrom(compact);
    const QRect contents
        = compact->style()->subElementRect(QStyle::SE_PushButtonContents, &option, compact);
    // A 30-pixel button with 6 pixels of padding on each side leaves 30 − 2 × 6 = 18 pixels of
    // content, starting at 6, 6.
    EXPECT_EQ(contents, QRect(6, 6, 18, 18)) << "padding 6";

    EXPECT_EQ(pixel(nav, QPoint(4, nav->height() / 2)), QColor("#185782"));
    EXPECT_EQ(pixel(plain, QPoint(6, plain->height() / 2)), QColor("#E4F0F9"));
    Appearance::Select("dark");
    QApplication::processEvents();
    EXPECT_EQ(pixel(nav, QPoint(4, nav->height() / 2)), QColor("#205B80"));

    // The glyph of a disabled icon button at 0.35 opacity.
    const QImage normal = icon->icon().pixmap(QSize(24, 24), QIcon::Normal).toImage();
    // The enabled copy button's own icon is rendered in its Disabled mode, so both images share
    // one glyph and differ only in opacity.
    const QImage faded = icon->icon().pixmap(QSize(24, 24), QIcon::Disabled).toImage();
    int strongest = 0, strongestFaded = 0;
    for (int y = 0; y < 24; ++y) {
        for (int x = 0; x < 24; ++x) {
            strongest = std::max(strongest, normal.pixelColor(x, y).alpha());
            strongestFaded = std::max(strongestFaded, faded.pixelColor(x, y).alpha());
        }
    }
    EXPECT_EQ(strongest, 255);
    // 0.35 × 255 is about 89; the tolerance of 2 allows for rounding in the faded pixmap.
    EXPECT_NEAR(strongestFaded, 0.35 * 255, 2);
}

TEST_F(AppearanceTest, SegmentOutlineOnKeyboardFocusOnly)
{
    initialize("light");
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *first = new QPushButton("A", &window);
    auto *segment = new QRadioButton("Kafelki", &window);
    AppStyles::SetClasses(segment, {"viewSegment"});
    layout->addWidget(first);
    layout->addWidget(segment);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Activating the window lets focus changes and the Tab key reach its children.
    QApplication::setActiveWindow(&window);

    segment->setFocus(Qt::MouseFocusReason);
    // Focus given by the mouse does not set focusVisible.
    EXPECT_FALSE(segment->property("focusVisible").toBool());
    first->setFocus(Qt::MouseFocusReason);
    // Tab from the first button moves focus to the segment, the next widget in the window, and
    // that keyboard focus sets the property.
    QTest::keyClick(first, Qt::Key_Tab);
    ASSERT_TRUE(segment->hasFocus());
    EXPECT_TRUE(segment->property("focusVisible").toBool());
    EXPECT_EQ(segment->cursor().shape(), Qt::PointingHandCursor);
}

TEST_F(AppearanceTest, IconData)
{
    // Pins the icon count; the distinctness check below uses the same number.
    EXPECT_EQ(Icons::Names().size(), 55);
    // An unknown name yields the fallback drawing, and an empty name and a wrongly cased name
    // yield the same one.
    const QString arrow = Icons::Data("no-such-icon");
    EXPECT_EQ(Icons::Data(QString()), arrow);
    EXPECT_EQ(Icons::Data("Close"), arrow) << "names are case-sensitive";
    QSet<QString> paths;
    for (const QString &name : Icons::Names()) {
        EXPECT_NE(Icons::Data(name), arrow) << name.toStdString();
        paths.insert(Icons::Data(name));
    }
    // The set keeps only distinct drawings, so 55 entries means no two icons share one.
    EXPECT_EQ(paths.size(), 55) << "every icon has its own drawing";

    // Every icon once, for the README and for the eye.
    const QString folder = qEnvironmentVariable("HALCYRA_SCREENSHOT_DIR");
    if (!folder.isEmpty()) {
        // The sheet has 12 columns and 5 rows of 40-pixel cells, 60 places for 55 icons.
        QImage sheet(12 * 40, 5 * 40, QImage::Format_ARGB32);
        sheet.fill(Qt::white);
        QPainter painter(&sheet);
        for (int i = 0; i < Icons::Names().size(); ++i) {
            const QIcon icon = Icons::Icon(Icons::Names()[i], false);
            // Each icon is painted at 28 by 28, 6 pixels into its cell: icon 13 lands in column 1,
            // row 1, at 46, 46.
            icon.paint(&painter, QRect((i % 12) * 40 + 6, (i / 12) * 40 + 6, 28, 28));
        }
        painter.end();
        EXPECT_TRUE(sheet.save(folder + "/icons.png", "PNG"));
    }

    // The glyph draws #0076C8, or white.
    Glyph blue("close", false, 24), white("close", true, 24);
    const QImage image = blue.grab().toImage();
    // The centre pixel of the 24-pixel close glyph is compared with rgb(), which leaves alpha out.
    EXPECT_EQ(image.pixelColor(12, 12).rgb(), QColor("#0076C8").rgb());
    EXPECT_EQ(white.grab().toImage().pixelColor(12, 12).rgb(), QColor(Qt::white).rgb());
}

TEST_F(AppearanceTest, IconControls)
{
    initialize("light");
    int clicks = 0;
    // The last argument adds the "primary" class, and the task runs when the button is clicked.
    QPushButton *primary = Icons::Button(
        "plus", "Dodaj",
        [&]() -> QCoro::Task<void> {
            ++clicks;
            co_return;
        },
        true);
    // The button has no parent, so the test takes ownership of it.
    std::unique_ptr<QPushButton> owned(primary);
    EXPECT_EQ(AppStyles::Classes(primary), (QStringList {"icon", "primary"}));
    EXPECT_EQ(primary->toolTip(), "Dodaj");
    EXPECT_EQ(primary->accessibleName(), "Dodaj");
    EXPECT_EQ(primary->iconSize(), QSize(20, 20));
    QTest::mouseClick(primary, Qt::LeftButton);
    // The task's body runs as part of the click, since the count is already 1 right after it.
    EXPECT_EQ(clicks, 1);

    // The language is set before the button is built, so its label is in English.
    DesktopPreferences::Current().Language = "en";
    std::unique_ptr<QPushButton> disconnect(Icons::Disconnect({}));
    EXPECT_EQ(AppStyles::Classes(disconnect.get()), QStringList {"neutralDisconnect"});
    auto *text = disconnect->findChild<QLabel *>();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), "Disconnect");
    // Glyph has no meta-object of its own, so it is found by its C++ type.
    Glyph *glyph = nullptr;
    // If more than one Glyph were found, the last would be kept.
    for (QWidget *w : disconnect->findChildren<QWidget *>()) {
        if (auto *g = dynamic_cast<Glyph *>(w))
            glyph = g;
    }
    ASSERT_NE(glyph, nullptr);
    EXPECT_EQ(glyph->Name(), "close");
    EXPECT_EQ(glyph->size(), QSize(19, 19));
    EXPECT_FALSE(glyph->White());
}

TEST(ResizeEdge, BandsAndCorners)
{
    const QSizeF size(400, 300);
    struct Case
    {
        QPointF at;
        // An empty edge means the point starts no resize.
        std::optional<WindowEdge> edge;
    };
    // On a 400 by 300 window the bands are just under 6 pixels deep: x 5.9 is West and 6 is not,
    // 394 is East and 393.9 is not. Points on the outer boundary count, points outside do not, and
    // corners are where two bands meet.
    const Case cases[] = {
        {{3, 3}, WindowEdge::NorthWest},
        {{6, 150}, std::nullopt},
        {{5.9, 150}, WindowEdge::West},
        {{394, 150}, WindowEdge::East},
        {{393.9, 150}, std::nullopt},
        {{400, 300}, WindowEdge::SouthEast},
        {{200, 0}, WindowEdge::North},
        {{200, 296}, WindowEdge::South},
        {{399, 2}, WindowEdge::NorthEast},
        {{1, 299}, WindowEdge::SouthWest},
        {{-1, 150}, std::nullopt},
        {{200, 301}, std::nullopt},
        {{200, 150}, std::nullopt},
    };
    for (const Case &c : cases) {
        // Labels any failure with the point being tested.
        SCOPED_TRACE(::testing::PrintToString(c.at.x()) + "," + ::testing::PrintToString(c.at.y()));
        EXPECT_EQ(ResizeEdge(c.at, size), c.edge);
    }
    EXPECT_EQ(ResizeCursor(WindowEdge::NorthWest), Qt::SizeFDiagCursor);
    EXPECT_EQ(ResizeCursor(WindowEdge::SouthEast), Qt::SizeFDiagCursor);
    EXPECT_EQ(ResizeCursor(WindowEdge::NorthEast), Qt::SizeBDiagCursor);
    EXPECT_EQ(ResizeCursor(WindowEdge::SouthWest), Qt::SizeBDiagCursor);
    EXPECT_EQ(ResizeCursor(WindowEdge::North), Qt::SizeVerCursor);
    EXPECT_EQ(ResizeCursor(WindowEdge::South), Qt::SizeVerCursor);
    EXPECT_EQ(ResizeCursor(WindowEdge::West), Qt::SizeHorCursor);
    EXPECT_EQ(ResizeCursor(WindowEdge::East), Qt::SizeHorCursor);
    // A corner becomes both of Qt's edges at once.
    EXPECT_EQ(ToQtEdges(WindowEdge::NorthWest), Qt::TopEdge | Qt::LeftEdge);
}

TEST_F(AppearanceTest, FloatingChromeResizesOnlyWhenNormal)
{
    initialize("light");
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *chrome = new QWidget(&window);
    auto *child = new QPushButton("x", chrome);
    layout->addWidget(chrome);
    window.resize(300, 200);
    FloatingWindowChrome *attached = FloatingWindowChrome::Attach(&window, chrome);
    std::vector<Qt::Edges> requested;
    // A recorder stands in for the resize starter and returns true, so each request is recorded
    // instead of starting a real system resize.
    attached->SetResizeStarter([&](QWindow *, Qt::Edges edges) {
        requested.push_back(edges);
        return true;
    });
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_FALSE(window.testAttribute(Qt::WA_TranslucentBackground)) << "opaque everywhere";
    EXPECT_EQ(attached->CornerRadius(), 10);
    // With a radius of 10, the corner pixel at 0, 0 is cut from the mask, but 10, 0, where the
    // curve ends, is kept.
    EXPECT_FALSE(window.mask().contains(QPoint(0, 0))) << "the corner is cut from the shape";
    EXPECT_TRUE(window.mask().contains(QPoint(10, 0)));
    EXPECT_TRUE(window.mask().contains(QPoint(299, 100)));

    // A press at 3, 3 falls in both the north and the west bands, so a top-left resize is
    // requested.
    QTest::mousePress(chrome, Qt::LeftButton, {}, QPoint(3, 3));
    ASSERT_EQ(requested.size(), 1u);
    EXPECT_EQ(requested[0], Qt::TopEdge | Qt::LeftEdge);
    QTest::mouseRelease(chrome, Qt::LeftButton, {}, QPoint(3, 3));

    // Moving over the east band shows the west-east cursor; the middle the default one. (On an
    // X server the pointer's move comes back as an event a moment later.)
    QTest::mouseMove(chrome, QPoint(297, 100));
    // Polls until the cursor change arrives, since it may come back as a later event.
    EXPECT_TRUE(testing::WaitUntil([&] { return window.cursor().shape() == Qt::SizeHorCursor; }));
    QTest::mouseMove(chrome, QPoint(150, 100));
    EXPECT_TRUE(testing::WaitUntil([&] { return window.cursor().shape() == Qt::ArrowCursor; }));

    // A press inside a child away from the edges reaches the child.
    int clicked = 0;
    QObject::connect(child, &QPushButton::clicked, [&] { ++clicked; });
    QTest::mouseClick(child, Qt::LeftButton);
    EXPECT_EQ(clicked, 1);
    // The child's click did not add a resize request.
    EXPECT_EQ(requested.size(), 1u);

    // A new size gets a shape of its own.
    window.resize(400, 250);
    QApplication::processEvents();
    EXPECT_TRUE(window.mask().contains(QPoint(399, 125)));
    // The mask is rebuilt for 400 by 250: the middle of the right edge stays inside, while the new
    // bottom-right corner is cut.
    EXPECT_FALSE(window.mask().contains(QPoint(399, 249)));

    window.showMaximized();
    QApplication::processEvents();
    QTest::mousePress(chrome, Qt::LeftButton, {}, QPoint(3, 3));
    // Once maximised, a press in the corner band requests no resize, the radius drops to 0 and the
    // mask is cleared.
    EXPECT_EQ(requested.size(), 1u) << "a maximised window is not resized";
    EXPECT_EQ(attached->CornerRadius(), 0);
    EXPECT_TRUE(window.mask().isEmpty()) << "a maximised window has square corners";
    // The button goes up again: a test after this one must not find it held.
    QTest::mouseRelease(chrome, Qt::LeftButton, {}, QPoint(3, 3));
}

} // namespace
} // namespace desktop
