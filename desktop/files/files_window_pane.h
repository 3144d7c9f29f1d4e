#pragma once

// One pane of the file window: its controls, the rows it shows and the pointer state of its
// list; and what the window's coroutines share with it. Private to the window's sources.

#include "desktop/files/file_entry.h"
#include "desktop/files/files_window.h"

#include <QPoint>
#include <QPointer>
#include <QStyledItemDelegate>

#include <memory>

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

// What the window's coroutines work on besides the window: the request channel, the overwrite
// question with its "all", and the window's side of the transfers. A coroutine that uses it after
// a wait holds it (a shared_ptr local), so one that the window's deletion cancelled ends on it
// after the window is gone: the folders then read empty, what is set is dropped, the channel is
// closed and a question ends cancelled.
class FilesWindow::Tasks : public TransferHost
{
public:
    Tasks(FilesWindow &window, std::unique_ptr<FileChannel> channel);

    FileChannel &Channel() override { return *channel; }
    QString LocalFolder() const override;
    void SetLocalFolder(const QString &folder) override;
    QString RemoteFolder() const override;
    void SetRemoteFolder(const QString &folder) override;
    const std::vector<Entry> &RemoteEntries() const override;
    void SetRemoteEntries(std::vector<Entry> entries) override;
    void SetProgress(int percent) override;
    QCoro::Task<Outcome<bool>> OverwriteAsync(QString name) override;

    const QPointer<FilesWindow> window;
    // None without a session window.
    const std::unique_ptr<FileChannel> channel;
    OverwritePolicy overwrite;

private:
    const std::vector<Entry> m_noEntries;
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
