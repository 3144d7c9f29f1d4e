// The panes of the file window: their controls, the local listing, the filter and the folder
// selectors.

#include "desktop/files/files_window.h"

#include "desktop/files/files_window_pane.h"
#include "desktop/files/local_files.h"
#include "desktop/look/app_styles.h"
#include "desktop/look/appearance.h"
#include "desktop/look/dialogs.h"
#include "desktop/look/icons.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/shell/format_bytes.h"
#include "desktop/shell/ui_text.h"
#include "internal/platform/volumes.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>

namespace desktop::files {

namespace {

// Pixel widths of the size, time and glyph columns and the gap between columns. paint lays each
// row out from these, and Panel indents and sizes the headings from the same values, so a change
// here moves both together.
constexpr int kSizeColumn = 100;
constexpr int kTimeColumn = 130;
constexpr int kGlyphColumn = 25;
constexpr int kSpacing = 5;

// The local place box's fixed items, before the volumes.
enum Place { OtherFolder = 0, Home, Downloads, Documents, Pictures, Desktop, FirstVolume };

// Maps one of the fixed place indices to its folder. OtherFolder, any volume index and any other
// value give an empty string. QStandardPaths::writableLocation can itself return an empty string
// when the platform has no such location.
QString placeFolder(int index)
{
    switch (index) {
    case Home:
        return QDir::homePath();
    case Downloads:
        return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    case Documents:
        return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    case Pictures:
        return QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    case Desktop:
        return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    default:
        return {};
    }
}

} // namespace

QString ModifiedText(std::int64_t unixSeconds)
{
    // Times at or before the epoch, including a missing time stored as 0, show as an empty cell
    // rather than a 1970 date.
    if (unixSeconds <= 0)
        return {};
    // The seconds are turned into local time, then the date and the time are each formatted in the
    // default locale's short form and joined with one space.
    const QDateTime time = QDateTime::fromSecsSinceEpoch(unixSeconds).toLocalTime();
    const QLocale locale;
    return locale.toString(time.date(), QLocale::ShortFormat) + QLatin1Char(' ')
        + locale.toString(time.time(), QLocale::ShortFormat);
}

EntryDelegate::EntryDelegate(const std::vector<Entry> *rows, QObject *parent)
    : QStyledItemDelegate(parent)
    , m_rows(rows)
{ }

// Every row takes the option's full width and the font height plus 8 pixels, but never less than
// 26. For example, a 14-pixel font gives max(26, 22) = 26, and a 20-pixel font gives 28.
QSize EntryDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const
{
    return QSize(option.rect.width(), std::max(26, option.fontMetrics.height() + 8));
}

void EntryDelegate::paint(
    QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    // Works on a copy so that clearing its text and icon leaves the caller's option alone.
    // initStyleOption fills the copy with the item's state, palette and selection.
    QStyleOptionViewItem base = option;
    initStyleOption(&base, index);
    base.text.clear();
    base.icon = QIcon();
    // The row's background and selection only: QStyledItemDelegate::paint would take the
    // item's text again and draw it under the name painted below.
    QStyle *style = base.widget ? base.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &base, painter, base.widget);
    // The list row indexes the pane's shown vector. A row past its end gets only its background.
    const std::size_t row = std::size_t(index.row());
    if (row >= m_rows->size())
        return;
    const Entry &entry = (*m_rows)[row];
    painter->save();
    // The content area is inset 4 pixels at the top and bottom. The glyph, name, size and time are
    // all centred vertically inside it.
    const QRect rect = option.rect.adjusted(0, 4, 0, -4);
    const QString glyph = entry.Parent ? QStringLiteral("parent")
        : entry.Directory              ? QStringLiteral("folder")
                                       : QStringLiteral("file");
    // The 18-pixel glyph is centred in the 25-pixel glyph column: its left edge sits (25 - 18) / 2
    // = 3 pixels in, and its top 9 pixels above the row's vertical centre.
    const QRect glyphRect(rect.left() + (kGlyphColumn - 18) / 2, rect.center().y() - 9, 18, 18);
    Icons::Icon(glyph, false).paint(painter, glyphRect);
    const int nameLeft = rect.left() + kGlyphColumn + kSpacing;
    // The parent row has no size or time, so its name may run to the right edge. Other rows stop
    // before both columns and two gaps. For example, on a 600-pixel row starting at 0, the name
    // spans 30 to 599 - 100 - 130 - 10 = 359.
    const int nameRight
        = entry.Parent ? rect.right() : rect.right() - kSizeColumn - kTimeColumn - 2 * kSpacing;
    // Clamped at zero so that a very narrow row gets an empty name box rather than a negative
    // width.
    const QRect nameRect(nameLeft, rect.top(), std::max(0, nameRight - nameLeft), rect.height());
    const QColor text = option.palette.color(
        option.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text);
    painter->setPen(text);
    painter->setFont(option.font);
    const QString name = entry.Parent ? QStringLiteral("[..]") : entry.Name;
    painter->drawText(nameRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
        option.fontMetrics.elidedText(name, Qt::ElideRight, nameRect.width()));
    if (!entry.Parent) {
        // Muted beside the name, as the "muted" class colours text, except on the selection's
        // colour, where it must stay legible.
        painter->setPen(option.state & QStyle::State_Selected
                ? text
                : Appearance::Brush(QStringLiteral("#657A8D"))->color());
        // The size is drawn at 12 pixels and the time at 11, both smaller than the name's font.
        QFont small = option.font;
        small.setPixelSize(12);
        painter->setFont(small);
        // The size column starts one gap right of where the name ends, and the time column one gap
        // right of the size column. This mirrors the fixed-width headings laid out in Panel.
        const QRect sizeRect(nameRight + kSpacing, rect.top(), kSizeColumn, rect.height());
        // Folders show "<DIR>" in place of a byte count. Files show FormatBytes of their size.
        painter->drawText(sizeRect, Qt::AlignVCenter | Qt::AlignLeft,
            entry.Directory ? QStringLiteral("<DIR>") : FormatBytes(entry.Size));
        small.setPixelSize(11);
        painter->setFont(small);
        const QRect timeRect(sizeRect.right() + kSpacing, rect.top(), kTimeColumn, rect.height());
        painter->drawText(timeRect, Qt::AlignVCenter | Qt::AlignLeft, ModifiedText(entry.Modified));
    }
    // Undoes the pen and font changes so that the next row starts from the painter's earlier
    // state.
    painter->restore();
}

// Builds one pane's card and wires its controls to the window. p.Remote is set first because
// paneHeader and panePathRow read it. The delegate keeps the address of p.shown, so the pane must
// outlive its list.
QWidget *FilesWindow::Panel(bool remote)
{
    Pane &p = pane(remote);
    p.Remote = remote;
    const QString side = remote ? QStringLiteral("Remote") : QStringLiteral("Local");
    auto *card = new QFrame(m_border);
    card->setObjectName(side + QStringLiteral("Pane"));
    AppStyles::SetClasses(card, {QStringLiteral("card")});
    auto *grid = new QVBoxLayout(card);
    grid->setContentsMargins(15, 15, 15, 15);
    grid->setSpacing(10);

    grid->addLayout(paneHeader(p, card));
    grid->addLayout(panePathRow(p, card));
    p.filter = new QLineEdit(card);
    p.filter->setObjectName(side + QStringLiteral("Filter"));
    p.filter->setPlaceholderText(t("Filtruj pliki…"));
    // Every edit of the filter text rebuilds the pane's rows at once from the entries already
    // listed. No new listing is made.
    connect(p.filter, &QLineEdit::textChanged, this, [this, remote] { Filter(remote); });
    grid->addWidget(p.filter);

    auto *headings = new QHBoxLayout;
    // The headings are indented by 10 plus the glyph column and one gap, which is where paint
    // starts a row's name, and get 10 pixels on the right.
    headings->setContentsMargins(10 + kGlyphColumn + kSpacing, 0, 10, 0);
    headings->setSpacing(kSpacing);
    // A heading of width 0 takes stretch 1 and fills the rest of the row (the name). The others
    // get their column's fixed width and no stretch.
    const auto heading = [&](const char *text, int width) {
        auto *label = new QLabel(t(text), card);
        AppStyles::SetClasses(label, {QStringLiteral("muted")});
        if (width > 0)
            label->setFixedWidth(width);
        headings->addWidget(label, width > 0 ? 0 : 1);
    };
    heading("Nazwa", 0);
    heading("Rozmiar", kSizeColumn);
    heading("Zmodyfikowano", kTimeColumn);
    grid->addLayout(headings);

    p.list = new QListWidget(card);
    p.list->setObjectName(side + QStringLiteral("List"));
    p.list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Rows are painted from p.shown through this delegate, not from the items' text. Parented to
    // the list, the delegate is deleted with it.
    p.list->setItemDelegate(new EntryDelegate(&p.shown, p.list));
    // Uniform item sizes fit the delegate's sizeHint, which gives every row the same height
    // whatever its index.
    p.list->setUniformItemSizes(true);
    p.list->setContextMenuPolicy(Qt::CustomContextMenu);
    // Its ground is the theme's "#FFFFFF", the palette's base (AppStyles::Palette): a copy in a
    // palette of its own would keep the theme it was made in.
    p.list->viewport()->setAcceptDrops(true);
    // Both the viewport and the list itself pass their events to the window's eventFilter. The
    // viewport also accepts drops.
    p.list->viewport()->installEventFilter(this);
    p.list->installEventFilter(this);
    connect(p.list, &QListWidget::customContextMenuRequested, this,
        [this, remote](const QPoint &at) { contextMenu(remote, at); });
    // A double click runs OpenDirectoryAsync through runGuarded. That acts only on the current
    // selected row, and only when it is a folder or the parent row.
    connect(p.list, &QListWidget::itemDoubleClicked, this,
        [this, remote] { runGuarded([this, remote] { return OpenDirectoryAsync(remote); }); });
    grid->addWidget(p.list, 1);
    return card;
}

// The pane's title with its copy-path and refresh buttons.
QHBoxLayout *FilesWindow::paneHeader(Pane &p, QWidget *card)
{
    const bool remote = p.Remote;
    const QString side = remote ? QStringLiteral("Remote") : QStringLiteral("Local");
    auto *head = new QHBoxLayout;
    head->setSpacing(8);
    auto *title = new QLabel(remote ? m_deviceName : t("Ten komputer"), card);
    title->setTextFormat(Qt::PlainText);
    QFont bold = title->font();
    bold.setWeight(QFont::DemiBold);
    title->setFont(bold);
    head->addWidget(title, 1);
    // The button callbacks capture a QPointer, so a click once the window is gone returns Done()
    // without touching it.
    QPointer<FilesWindow> self(this);
    p.copyPath = Icons::Button(
        QStringLiteral("copy"), t("Kopiuj ścieżkę"),
        [self, remote] { return self ? self->CopyPathAsync(remote) : Done(); }, false, card);
    p.copyPath->setObjectName(side + QStringLiteral("CopyPath"));
    p.refresh = Icons::Button(
        QStringLiteral("refresh"), t("Odśwież"),
        [self, remote] {
            // Refresh is started through runGuarded, and the button's callback returns Done() at
            // once rather than the refresh's own task.
            if (self)
                self->runGuarded([w = self.data(), remote] { return w->refreshPane(remote); });
            return Done();
        },
        false, card);
    p.refresh->setObjectName(side + QStringLiteral("Refresh"));
    head->addWidget(p.copyPath);
    head->addWidget(p.refresh);

    return head;
}

// The path box and the remote locations or the local places beside it.
QHBoxLayout *FilesWindow::panePathRow(Pane &p, QWidget *card)
{
    const bool remote = p.Remote;
    const QString side = remote ? QStringLiteral("Remote") : QStringLiteral("Local");
    auto *pathRow = new QHBoxLayout;
    pathRow->setSpacing(8);
    p.path = new QLineEdit(card);
    p.path->setObjectName(side + QStringLiteral("Path"));
    // Pressing Enter in the path box lists whatever folder was typed there, local or remote.
    connect(p.path, &QLineEdit::returnPressed, this,
        [this, remote] { runGuarded([this, remote] { return refreshPane(remote); }); });
    pathRow->addWidget(p.path, 1);
    auto *selector = new QComboBox(card);
    if (remote) {
        // The remote path starts as ".", the folder the host starts in.
        p.path->setText(QStringLiteral("."));
        m_locations = selector;
        selector->setObjectName(QStringLiteral("RemoteLocations"));
        selector->setMinimumWidth(170);
        // m_locationChanging is raised whenever code fills or selects locations (initialize,
        // selectLocation). Only a change made with it down starts locationSwitch.
        connect(selector, &QComboBox::currentIndexChanged, this, [this] {
            if (!m_locationChanging)
                runGuarded([this] { return locationSwitch(); });
        });
    } else {
        m_places = selector;
        selector->setObjectName(QStringLiteral("LocalPlaces"));
        selector->setMinimumWidth(160);
        // These six items must stay in the order of the Place enum, since placeSwitch and
        // placeFolder read the box index as a Place. Mounted volumes follow from FirstVolume on.
        for (const char *item :
            {"Inny folder…", "Folder użytkownika", "Pobrane", "Dokumenty", "Obrazy", "Pulpit"})
            selector->addItem(t(item));
        // Uses the volume source from m_services when one is set, else the system's.
        const platform::Volumes &volumes
            = m_services.volumes ? *m_services.volumes : platform::SystemVolumes();
        for (const std::string &volume : volumes.mountedVolumes())
            selector->addItem(QString::fromStdString(volume));
        // The box starts with no place selected, and the flag is raised around this change as
        // around every later one made in code.
        m_placeChanging = true;
        selector->setCurrentIndex(-1);
        m_placeChanging = false;
        connect(selector, &QComboBox::currentIndexChanged, this, [this](int index) {
            if (!m_placeChanging)
                runGuarded([this, index] { return placeSwitch(index); });
        });
    }
    pathRow->addWidget(selector);

    return pathRow;
}

QCoro::Task<Outcome<void>> FilesWindow::refreshPane(bool remote)
{
    // The remote listing waits on the channel. The local one finishes at once and its result is
    // returned directly.
    if (remote)
        co_return co_await RefreshRemote();
    co_return RefreshLocal();
}

Outcome<void> FilesWindow::RefreshLocal()
{
    // On failure the previous entries, the rows and the saved folder are all left unchanged.
    auto listed = ListLocal(LocalDirectory());
    if (!listed)
        return Fail(listed.error());
    m_localEntries = std::move(*listed);
    // The listed folder is saved to the preferences on each successful local listing.
    DesktopPreferences::Current().LocalDirectory = LocalDirectory().toStdString();
    DesktopPreferences::Save();
    Filter(false);
    return {};
}

void FilesWindow::Filter(bool remote)
{
    Pane &p = pane(remote);
    // FilterEntries puts the parent row first, so row 0 of the list is always "[..]". The
    // hidden-files check box applies to both panes.
    p.shown = FilterEntries(
        remote ? m_remoteEntries : m_localEntries, p.filter->text(), m_hiddenFiles->isChecked());
    // Rows are rebuilt as plain items; the delegate paints them from p.shown.
    p.list->clear();
    for (const Entry &entry : p.shown)
        p.list->addItem(entry.Parent ? QStringLiteral("[..]") : entry.Name);
}

std::vector<Entry> FilesWindow::Chosen(bool remote) const
{
    const Pane &p = pane(remote);
    std::vector<Entry> chosen;
    // Each selected item is mapped to its entry by row. The parent row and rows outside p.shown
    // are skipped, so the result may be empty even with a selection.
    for (QListWidgetItem *item : p.list->selectedItems()) {
        const std::size_t row = std::size_t(p.list->row(item));
        if (row < p.shown.size() && !p.shown[row].Parent)
            chosen.push_back(p.shown[row]);
    }
    return chosen;
}

QCoro::Task<Outcome<void>> FilesWindow::placeSwitch(int index)
{
    // setActive(false) is called for every place change, before the index is checked.
    setActive(false);
    // A cleared selection (-1) does nothing more.
    if (index < 0)
        co_return Outcome<void> {};
    // "Inny folder…" opens the folder chooser. The box is then reset to no selection, so choosing
    // that item again fires a new change.
    if (index == OtherFolder) {
        QPointer<FilesWindow> self(this);
        auto chosen = co_await ChooseLocalDirectoryAsync();
        // If the window went during the dialog, the box is not touched and the chooser's outcome
        // is returned as it is.
        if (!self)
            co_return chosen;
        m_placeChanging = true;
        m_places->setCurrentIndex(-1);
        m_placeChanging = false;
        co_return chosen;
    }
    // Volume items carry their mount path as their text. The fixed places are resolved by
    // placeFolder.
    const QString folder = index >= FirstVolume ? m_places->itemText(index) : placeFolder(index);
    m_local->path->setText(folder);
    co_return RefreshLocal();
}

QCoro::Task<Outcome<void>> FilesWindow::ChooseLocalDirectoryAsync()
{
    QPointer<FilesWindow> self(this);
    QString folder;
    // When FolderQuestion is set, it supplies the folder at once in place of the dialog.
    if (FolderQuestion) {
        folder = FolderQuestion();
    } else {
        // Freed here once its choice is read; deleted on close, it could be gone before that.
        QPointer<QFileDialog> dialog = new QFileDialog(this, t("Wybierz folder"));
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
        // The wait for the dialog's result is set up before open() shows the dialog.
        auto answer = Dialogs::ResultAsync(dialog);
        dialog->open();
        const int result = co_await std::move(answer);
        // The dialog may be gone after the wait, so its selection is read only while the QPointer
        // still holds it. A rejected or empty choice leaves folder empty.
        if (dialog && result == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
            folder = dialog->selectedFiles().constFirst();
        if (dialog)
            dialog->deleteLater();
    }
    // A choice made just before the window went has nowhere to go.
    if (!self || folder.isEmpty() || !QFileInfo(folder).isDir())
        co_return Outcome<void> {};
    // Only an existing folder reaches this point. RefreshLocal lists it and saves it to the
    // preferences.
    m_local->path->setText(folder);
    co_return RefreshLocal();
}

} // namespace desktop::files
