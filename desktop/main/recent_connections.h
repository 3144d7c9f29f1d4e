#pragma once

// The device IDs of the last sessions the host accepted, newest first, kept in the preferences
// (at most 10, each exactly 12 ASCII digits, no duplicates), and the drop-down under the
// connect card's ID box that offers them.
//
// Threads: the user-interface thread only (the preferences belong to it).

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

class QFrame;
class QLineEdit;
class QVBoxLayout;
class QWidget;

namespace desktop {

class RecentConnections
{
public:
    // Exactly 12 ASCII digits.
    static bool IsDeviceId(const QString &id);
    // The text without any white-space character.
    static QString Normalize(const QString &text);
    // Valid (12 ASCII digits after Normalize), distinct, at most 10, in order.
    static QStringList Clean(const QStringList &list);
    // The stored list, cleaned.
    static QStringList List();
    static void Remember(const QString &id);
    static void Remove(const QString &id);
};

// The drop-down of recent IDs. It never takes the focus: the box keeps it while the user picks
// with the arrow keys, Enter and Escape, or with the pointer.
class RecentIdPicker : public QObject
{
public:
    using NameFunction = std::function<QString(const QString &id)>;

    RecentIdPicker(QLineEdit *box, QFrame *popup, NameFunction names);

    void Open(bool filter);
    void Choose(int index);
    void Close();
    bool IsOpen() const;
    const QStringList &Entries() const { return m_entries; }
    int Selected() const { return m_selected; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void textChanged(const QString &text);
    bool keyDown(int key);
    void paintSelection();
    void place();

    QLineEdit *m_box;
    QFrame *m_popup;
    NameFunction m_names;
    QVBoxLayout *m_items = nullptr;
    QStringList m_entries;
    std::vector<QWidget *> m_rows;
    int m_selected = -1;
    std::optional<QString> m_lastChosen;
};

} // namespace desktop
