#pragma once

// One pane of the file window: its controls, the rows it shows and the pointer state of its
// list. Private to the window's sources.

#include "desktop/files/file_entry.h"
#include "desktop/files/files_window.h"

#include <QPoint>
#include <QStyledItemDelegate>

#include <optional>
#include <vector>

class QLineEdit;
class QListWidget;
class QPushButton;

namespace desktop::files {

struct FilesWindow::Pane
{
    bool Remote = false;
    QLineEdit *path = nullptr;
    QLineEdit *filter = nullptr;
    QListWidget *list = nullptr;
    QPushButton *copyPath = nullptr;
    QPushButton *refresh = nullptr;
    // The rows on show, the parent row first; a list item's row is its index here.
    std::vector<Entry> shown;
    // Pointer state of the list: a left press arms a drag.
    bool pressed = false;
    std::optional<QPoint> pressPosition;
};

// Paints one row: the glyph, the name cut with an ellipsis (always plain text), the size and the
// modified time in the muted colour.
class EntryDelegate : public QStyledItemDelegate
{
public:
    EntryDelegate(const std::vector<Entry> *rows, QObject *parent);
    void paint(QPainter *painter, const QStyleOptionViewItem &option,
        const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

private:
    const std::vector<Entry> *m_rows;
};

// The modified time of a row as the pane shows it: local time, short date and time of the
// current locale; empty for 0 or less.
QString ModifiedText(std::int64_t unixSeconds);

} // namespace desktop::files
