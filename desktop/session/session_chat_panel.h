#pragma once

// The chat with the host's owner in the session's rail: the conversation as bubbles, a button
// for older messages, a status line and the message box. The session keeps the history and
// hands the host's chat frames to the panel; the panel sends the user's messages, history
// requests and clearing through the session's peer channel.
//
// Made once per session and kept by it; the rail takes it in and gives it back each time it is
// rebuilt. Threads: the user-interface thread only; a send that finishes after the panel or
// its session went away does nothing more.

#include "desktop/session/chat_history.h"

#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <memory>
#include <vector>

class QPushButton;
class QTextLayout;
class QScrollArea;
class QVBoxLayout;

namespace desktop {

class RemoteWindow;

// The message box: Enter sends, Shift+Enter breaks the line; at most 2000 characters.
class ChatMessageBox : public QPlainTextEdit
{
public:
    static constexpr qsizetype kMaxCharacters = 2000;

    explicit ChatMessageBox(QWidget *parent = nullptr);
    std::function<void()> Submit;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    // A new style sheet brings the text boxes' border and padding: the height follows.
    void changeEvent(QEvent *event) override;

private:
    void keepWithinLimit();
    void fitHeight();
    QString m_accepted;
};

// A bubble's plain text, wrapped at word boundaries and, where a word is longer than a line,
// anywhere inside it, so that no text runs past the bubble's edge. Selectable with the mouse;
// Ctrl+C and the context menu copy the selection as it was written.
class ChatText : public QLabel
{
public:
    ChatText(const QString &text, QWidget *parent = nullptr);

    // The text's own width (its widest line unwrapped) and the height at that width.
    QSize sizeHint() const override;
    // A few characters wide: every text wraps down to that.
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QString SelectedText() const;

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    // Lays the text out in lines of that width; the height they take.
    int layOut(QTextLayout &layout, int width) const;
    int positionAt(const QPoint &point) const;
    void select(int anchor, int position);
    void copy(QClipboard::Mode mode) const;

    int m_anchor = 0;
    int m_position = 0;
};

// One message: its sender's name above the wrapped text on a rounded card.
class ChatBubble : public QWidget
{
public:
    ChatBubble(const QString &name, const QString &text, bool own, QWidget *parent = nullptr);
    bool Own() const { return m_own; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_own;
};

class SessionChatPanel : public QWidget
{
public:
    using Value = base::json::Value;

    SessionChatPanel(
        RemoteWindow &session, std::shared_ptr<ChatHistory> history, QWidget *parent = nullptr);

    // Adds one bubble before the last `following` ones (the oldest goes past 500) and scrolls
    // to the end.
    void Append(const Value &entry, std::size_t following = 0);
    // Shows these entries alone, in the order of their numbers.
    void History(const std::vector<Value> &entries, bool more);
    // Removes every bubble.
    void ClearMessages();
    void Failure();
    // Takes the host's display name for bubbles added from now on.
    void Participants(const Value &identity);
    // The rail placed the panel: asks for the newest history page, then focuses the box.
    void Attached();
    void SetConnected(bool connected);
    void FocusMessageBox();

    const QString &RemoteName() const { return m_remoteName; }
    std::int64_t OldestNumber() const { return m_oldestNumber; }
    std::vector<ChatBubble *> Bubbles() const;

private:
    QCoro::Task<void> sendAsync();
    QCoro::Task<void> olderAsync();
    QCoro::Task<void> clearAsync();
    QCoro::Task<void> requestHistoryAsync();
    // Sends a history request, the newest page when before is 0, and notes it in the history.
    QCoro::Task<void> requestAsync(std::int64_t before);
    // A row as wide as the messages with the entry's bubble on its side: the user's own on the
    // right, the host's on the left. The bubble takes its text's width up to its maximum, and
    // less when the row is narrower.
    QWidget *rowFor(const Value &entry);
    void scrollToEnd();

    QPointer<RemoteWindow> m_session;
    std::shared_ptr<ChatHistory> m_history;
    QString m_remoteName;
    std::int64_t m_oldestNumber = 0;
    bool m_followEnd = false;

    QScrollArea *m_scroll = nullptr;
    QPushButton *m_older = nullptr;
    QLabel *m_status = nullptr;
    QWidget *m_messages = nullptr;
    QVBoxLayout *m_messageRows = nullptr;
    ChatMessageBox *m_box = nullptr;
    QPushButton *m_send = nullptr;
};

} // namespace desktop
