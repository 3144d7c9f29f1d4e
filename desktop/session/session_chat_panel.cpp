/*
 * Builds the chat's widgets: a message editor that grows with its text and refuses edits past its
 * character limit, a plain-text label that lays out, paints and selects its own text, a rounded
 * card holding a name and a text, and the panel that stacks these cards in a scroll area between a
 * header and a footer. The panel makes its rows from the shared history's entries when it is
 * built, and from Append and History afterwards. Sending, clearing and history requests go out as
 * peer frames through the session as coroutines; those that await and then touch the panel check a
 * QPointer to it and the session's pointer again. A follow-end flag ties scrolling to the scroll
 * bar's range changes: scrollToEnd sets it, and any user action on the bar clears it.
 */
#include "desktop/session/session_chat_panel.h"

#include "desktop/look/appearance.h"
#include "desktop/look/dialogs.h"
#include "desktop/look/icons.h"
#include "desktop/session/remote_window.h"
#include "desktop/session/session_widgets.h"
#include "desktop/shell/ui_text.h"

#include <QAbstractTextDocumentLayout>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace desktop {

namespace {

using Value = base::json::Value;

// kMaxWidth caps a bubble's width; kPadding is the inset on every side of a bubble's name and
// text.
constexpr int kMaxWidth = 330;
constexpr int kPadding = 13;

// Works on a copy taken by value, so the caller's font is left unchanged.
QFont weighted(QFont font, int pixels)
{
    font.setPixelSize(pixels);
    font.setWeight(QFont::DemiBold);
    return font;
}

} // namespace

ChatMessageBox::ChatMessageBox(QWidget *parent)
    : QPlainTextEdit(parent)
{
    setObjectName(QStringLiteral("ChatMessageBox"));
    setPlaceholderText(t("Napisz wiadomość…"));
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setTabChangesFocus(true);
    // Limit first, then height: a refused edit is undone with signals blocked, so this fitHeight
    // call is the one that measures the restored text.
    connect(this, &QPlainTextEdit::textChanged, this, [this] {
        keepWithinLimit();
        fitHeight();
    });
    // Sizes the empty editor before any text change arrives.
    fitHeight();
}

void ChatMessageBox::fitHeight()
{
    // One line at first, growing with the text up to 110 pixels: as tall as the editor needs
    // to show every line without scrolling (its blocks with the document's margin above them,
    // the margin below and a pixel to spare), and the border and the padding around.
    const QTextDocument *text = document();
    qreal blocks = 0;
    for (QTextBlock block = text->firstBlock(); block.isValid(); block = block.next())
        blocks += text->documentLayout()->blockBoundingRect(block).height();
    const QMargins margins = contentsMargins();
    const int height
        = int(std::ceil(blocks + text->documentMargin())) + 1 + margins.top() + margins.bottom();
    // Example: blocks 19.5 high, a document margin of 4 and margins of 10 and 10 give ceil(23.5) +
    // 1 + 20 = 45. With zero margins the same text gives 25, which is raised to 38.
    setFixedHeight(std::clamp(height, 38, 110));
}

void ChatMessageBox::changeEvent(QEvent *event)
{
    QPlainTextEdit::changeEvent(event);
    // A font change alters the block heights even when the text stays the same.
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::FontChange)
        fitHeight();
}

void ChatMessageBox::keyPressEvent(QKeyEvent *event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Plain Enter is consumed even when Submit is unset, so it never puts a line break in the
    // text.
    if (enter && !(event->modifiers() & Qt::ShiftModifier)) {
        event->accept();
        if (Submit)
            Submit();
        return;
    }
    if (enter) {
        // A plain line feed: the editor's own Shift+Enter would put in a line separator.
        insertPlainText(QStringLiteral("\n"));
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void ChatMessageBox::keepWithinLimit()
{
    const QString text = toPlainText();
    // m_accepted always holds the last text within kMaxCharacters, the state a refused edit
    // returns to.
    if (text.size() <= kMaxCharacters) {
        m_accepted = text;
        return;
    }
    // An edit past the limit is refused as a whole; the cursor goes back to where it began.
    const int position
        = std::clamp(int(textCursor().position() - (text.size() - m_accepted.size())), 0,
            int(m_accepted.size()));
    // Without the blocker, setPlainText would raise textChanged and run keepWithinLimit again.
    const QSignalBlocker blocker(this);
    setPlainText(m_accepted);
    QTextCursor cursor = textCursor();
    cursor.setPosition(position);
    setTextCursor(cursor);
}

ChatText::ChatText(const QString &text, QWidget *parent)
    : QLabel(text, parent)
{
    // The host's texts are shown as typed, tags and all.
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    // Click focus only: the text takes copy and select-all keys once it has been clicked.
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::IBeamCursor);
}

int ChatText::layOut(QTextLayout &layout, int width) const
{
    // Line feeds break lines as they do in a label; the separator keeps every position.
    QString shown = text();
    // One LineSeparator stands in for each '\n', so layout positions stay equal to indices into
    // text(), which SelectedText and the selection ranges use.
    shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
    layout.setText(shown);
    layout.setFont(font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // At least one pixel wide, so a contents rect with no width still gets lines.
        line.setLineWidth(std::max(1, width));
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    // Rounded up so the last line's fractional pixel is not cut off.
    return int(std::ceil(y));
}

QSize ChatText::sizeHint() const
{
    // Wide enough for any text to stay on its lines.
    constexpr int kUnwrapped = 1 << 20;
    QTextLayout layout;
    // At this width only the line separators break lines, so each line's natural width is that of
    // one written line.
    layOut(layout, kUnwrapped);
    qreal natural = 0;
    for (int i = 0; i < layout.lineCount(); ++i)
        natural = std::max(natural, layout.lineAt(i).naturalTextWidth());
    const QMargins margins = contentsMargins();
    // One spare pixel covers rounding; the height comes from heightForWidth, so both hints agree
    // at that width.
    const int width = int(std::ceil(natural)) + 1 + margins.left() + margins.right();
    return {width, heightForWidth(width)};
}

QSize ChatText::minimumSizeHint() const
{
    const QMargins margins = contentsMargins();
    // Four average characters wide and one line tall, margins included.
    return {4 * fontMetrics().averageCharWidth() + margins.left() + margins.right(),
        fontMetrics().height() + margins.top() + margins.bottom()};
}

int ChatText::heightForWidth(int width) const
{
    const QMargins margins = contentsMargins();
    QTextLayout layout;
    // The margins are taken off so the layout width equals the contentsRect width that paintEvent
    // and positionAt use.
    return layOut(layout, width - margins.left() - margins.right()) + margins.top()
        + margins.bottom();
}

QString ChatText::SelectedText() const
{
    // Anchor and position may be in either order: anchor 8 and position 3 give mid(3, 5).
    return text().mid(std::min(m_anchor, m_position), std::abs(m_position - m_anchor));
}

void ChatText::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // This paintEvent replaces QLabel's painting, so the label's frame is drawn here.
    drawFrame(&painter);
    const QRect area = contentsRect();
    QTextLayout layout;
    // Laid out at the same width as in positionAt, so hit positions match the painted text.
    layOut(layout, area.width());
    QList<QTextLayout::FormatRange> selections;
    // An empty selection draws no highlight.
    if (m_anchor != m_position) {
        QTextLayout::FormatRange range;
        range.start = std::min(m_anchor, m_position);
        range.length = std::abs(m_position - m_anchor);
        range.format.setBackground(palette().brush(QPalette::Highlight));
        range.format.setForeground(palette().brush(QPalette::HighlightedText));
        selections << range;
    }
    // The pen comes from the label's palette, so a colour set on it, as ChatBubble does for the
    // name, is used.
    painter.setPen(palette().color(foregroundRole()));
    layout.draw(&painter, area.topLeft(), selections);
}

int ChatText::positionAt(const QPoint &point) const
{
    const QRect area = contentsRect();
    QTextLayout layout;
    layOut(layout, area.width());
    // With no lines, 0 is the only position.
    if (layout.lineCount() == 0)
        return 0;
    // The last line that starts above the point; above the first line, the first.
    QTextLine line = layout.lineAt(0);
    for (int i = 1; i < layout.lineCount(); ++i) {
        // Line tops are compared with the point's y measured from the contents' top; a point below
        // the last line gets the last line.
        if (layout.lineAt(i).y() <= point.y() - area.top())
            line = layout.lineAt(i);
    }
    return line.xToCursor(point.x() - area.left());
}

void ChatText::select(int anchor, int position)
{
    m_anchor = anchor;
    m_position = position;
    // Repaints with the new highlight.
    update();
}

void ChatText::copy(QClipboard::Mode mode) const
{
    const QString selected = SelectedText();
    QClipboard *clipboard = QGuiApplication::clipboard();
    // An empty selection leaves the clipboard as it was, and Selection mode is used only where the
    // platform supports it.
    if (selected.isEmpty() || !clipboard
        || (mode == QClipboard::Selection && !clipboard->supportsSelection()))
        return;
    clipboard->setText(selected, mode);
}

void ChatText::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QLabel::mousePressEvent(event);
        return;
    }
    // A press collapses the selection at the press point and fixes the anchor for the following
    // moves.
    const int at = positionAt(event->position().toPoint());
    select(at, at);
    event->accept();
}

void ChatText::mouseMoveEvent(QMouseEvent *event)
{
    if (!(event->buttons() & Qt::LeftButton)) {
        QLabel::mouseMoveEvent(event);
        return;
    }
    // The anchor stays and the position follows the pointer.
    select(m_anchor, positionAt(event->position().toPoint()));
    event->accept();
}

void ChatText::mouseReleaseEvent(QMouseEvent *event)
{
    // Each left release copies the selection into the selection clipboard, subject to copy's
    // checks.
    if (event->button() == Qt::LeftButton)
        copy(QClipboard::Selection);
    QLabel::mouseReleaseEvent(event);
}

bool ChatText::event(QEvent *event)
{
    // Copying and selecting all come to the text before any shortcut of its window.
    if (event->type() == QEvent::ShortcutOverride) {
        // Accepting the override turns these keys into key presses, which keyPressEvent handles.
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->matches(QKeySequence::Copy) || key->matches(QKeySequence::SelectAll)) {
            event->accept();
            return true;
        }
    }
    return QLabel::event(event);
}

void ChatText::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Copy)) {
        copy(QClipboard::Clipboard);
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        // Selects from 0 to the text's length.
        select(0, int(text().size()));
        event->accept();
        return;
    }
    QLabel::keyPressEvent(event);
}

void ChatText::contextMenuEvent(QContextMenuEvent *event)
{
    // The entries a selectable label offers, under the toolkit's own names.
    auto *menu = new QMenu(this);
    // The menu deletes itself when closed, so each request makes and frees its own menu.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction *copying = menu->addAction(QCoreApplication::translate("QWidgetTextControl", "&Copy"),
        this, [this] { copy(QClipboard::Clipboard); });
    copying->setShortcut(QKeySequence::Copy);
    // Copy is enabled only with a selection; Select All always is.
    copying->setEnabled(m_anchor != m_position);
    menu->addSeparator();
    QAction *all = menu->addAction(QCoreApplication::translate("QWidgetTextControl", "Select All"),
        this, [this] { select(0, int(text().size())); });
    all->setShortcut(QKeySequence::SelectAll);
    menu->popup(event->globalPos());
    event->accept();
}

void ChatText::focusOutEvent(QFocusEvent *event)
{
    // Its own menu keeps the selection it acts on.
    if (event->reason() != Qt::PopupFocusReason)
        select(m_position, m_position);
    QLabel::focusOutEvent(event);
}

ChatBubble::ChatBubble(const QString &name, const QString &text, bool own, QWidget *parent)
    : QWidget(parent)
    , m_own(own)
{
    setObjectName(QStringLiteral("ChatBubble"));
    // At most 330 wide and no wider than its row: the texts wrap inside whatever width it gets.
    setMaximumWidth(kMaxWidth);
    auto *rows = new QVBoxLayout(this);
    // The padding sits on all four sides, and 5 pixels separate the name from the text.
    rows->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    rows->setSpacing(5);
    auto *nameLine = new ChatText(name, this);
    nameLine->setObjectName(QStringLiteral("ChatBubbleName"));
    nameLine->setFont(weighted(nameLine->font(), 11));
    auto *body = new ChatText(text, this);
    body->setObjectName(QStringLiteral("ChatBubbleText"));
    rows->addWidget(nameLine);
    rows->addWidget(body);
    // Sets the name's colour from Appearance; it runs now and on every appearance change, followed
    // by a repaint for the card's fill.
    auto recolour = [nameLine] {
        QPalette palette = nameLine->palette();
        palette.setColor(
            QPalette::WindowText, Appearance::Brush(QStringLiteral("#657A8D"))->color());
        nameLine->setPalette(palette);
    };
    recolour();
    Appearance::OnChanged(this, [this, recolour] {
        recolour();
        update();
    });
}

void ChatBubble::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The user's own messages and the host's get different fills, looked up on every paint so they
    // follow the appearance.
    painter.setBrush(
        *Appearance::Brush(m_own ? QStringLiteral("#E5EFF8") : QStringLiteral("#FFFFFF")));
    // No pen, so the card has no border, only a fill with corners of radius 10.
    painter.drawRoundedRect(QRectF(rect()), 10, 10);
}

SessionChatPanel::SessionChatPanel(
    RemoteWindow &session, std::shared_ptr<ChatHistory> history, QWidget *parent)
    : QWidget(parent)
    , m_session(&session)
    , m_history(std::move(history))
    , m_remoteName(t("Zdalny komputer"))
{
    setObjectName(QStringLiteral("SessionChatPanel"));
    // An empty session name keeps the default remote name, which is used for the host's bubbles.
    if (!session.Name().isEmpty())
        m_remoteName = session.Name();

    auto *grid = new QGridLayout(this);
    grid->setContentsMargins(14, 14, 14, 14);
    grid->setSpacing(0);
    // Row 1, the scroll area, takes all spare height; the header and footer keep their own sizes.
    grid->setRowStretch(1, 1);

    auto *header = new QWidget(this);
    auto *headerGrid = new QGridLayout(header);
    headerGrid->setContentsMargins(0, 0, 0, 16);
    headerGrid->setColumnStretch(0, 1);
    auto *title = new QLabel(session.Name(), header);
    title->setObjectName(QStringLiteral("ChatTitle"));
    // Plain text, so the session name shows as typed.
    title->setTextFormat(Qt::PlainText);
    title->setFont(weighted(title->font(), 20));
    headerGrid->addWidget(title, 0, 0, Qt::AlignVCenter);
    auto *trash = Icons::Button(
        QStringLiteral("trash"), t("Wyczyść rozmowę"), [this] { return clearAsync(); }, false,
        header);
    trash->setObjectName(QStringLiteral("ChatClearButton"));
    headerGrid->addWidget(trash, 0, 1);
    grid->addWidget(header, 0, 0);

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("ChatScroll"));
    // A resizable widget makes the stack as wide as the viewport, so rows and bubbles wrap to it;
    // there is never a horizontal bar.
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The rail's own background shows through.
    m_scroll->viewport()->setAutoFillBackground(false);
    auto *stack = new QWidget(m_scroll);
    stack->setObjectName(QStringLiteral("ChatStack"));
    auto *stackRows = new QVBoxLayout(stack);
    stackRows->setContentsMargins(0, 0, 0, 0);
    stackRows->setSpacing(12);
    m_older = new QPushButton(QStringLiteral("Wcześniejsze wiadomości"), stack);
    m_older->setObjectName(QStringLiteral("ChatOlderButton"));
    m_older->hide();
    // The returned task is dropped, and nothing awaits it.
    connect(m_older, &QPushButton::clicked, this, [this] {
        auto older = olderAsync();
        static_cast<void>(older);
    });
    m_status = new QLabel(stack);
    m_status->setObjectName(QStringLiteral("ChatStatus"));
    m_status->setWordWrap(true);
    m_status->setTextFormat(Qt::PlainText);
    m_messages = new QWidget(stack);
    m_messages->setObjectName(QStringLiteral("ChatMessages"));
    m_messageRows = new QVBoxLayout(m_messages);
    m_messageRows->setContentsMargins(0, 0, 0, 0);
    m_messageRows->setSpacing(10);
    stackRows->addWidget(m_older);
    stackRows->addWidget(m_status);
    stackRows->addWidget(m_messages);
    // The stretch below the messages keeps a few rows at the top of the area.
    stackRows->addStretch(1);
    m_scroll->setWidget(stack);
    stack->setAutoFillBackground(false);
    // The end is reached once the layout has grown the range, not at the call.
    connect(m_scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int max) {
        // While following, every growth of the range moves the bar to the new maximum. Example:
        // Append adds a row, the layout later grows the range from 400 to 460, and the value
        // becomes 460.
        if (m_followEnd)
            m_scroll->verticalScrollBar()->setValue(max);
    });
    // Any user action on the bar stops following, so later rows do not pull the view away; the
    // next scrollToEnd resumes it.
    connect(m_scroll->verticalScrollBar(), &QScrollBar::actionTriggered, this,
        [this](int) { m_followEnd = false; });
    grid->addWidget(m_scroll, 1, 0);

    auto *footer = new QWidget(this);
    auto *footerGrid = new QGridLayout(footer);
    footerGrid->setContentsMargins(0, 16, 0, 0);
    footerGrid->setHorizontalSpacing(8);
    footerGrid->setColumnStretch(0, 1);
    m_box = new ChatMessageBox(footer);
    // Enter in the box and the send button both go through sendAsync.
    m_box->Submit = [this] {
        auto sent = sendAsync();
        static_cast<void>(sent);
    };
    footerGrid->addWidget(m_box, 0, 0);
    m_send = Icons::Button(
        QStringLiteral("arrow"), t("Wyślij"), [this] { return sendAsync(); }, true, footer);
    m_send->setObjectName(QStringLiteral("ChatSendButton"));
    footerGrid->addWidget(m_send, 0, 1, Qt::AlignBottom);
    grid->addWidget(footer, 2, 0);

    // Rows for every entry the shared history already holds, such as messages received before the
    // panel existed.
    for (const Value &entry : m_history->Entries())
        Append(entry);
}

QWidget *SessionChatPanel::rowFor(const Value &entry)
{
    // A stretch before the bubble pushes the user's own to the right; one after keeps the host's
    // on the left.
    const bool own = ChatHistory::Own(entry);
    auto *row = new QWidget(m_messages);
    row->setObjectName(QStringLiteral("ChatRow"));
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(0);
    auto *bubble = new ChatBubble(own ? t("Ty") : m_remoteName, ChatHistory::Text(entry), own, row);
    if (own)
        line->addStretch(1);
    line->addWidget(bubble);
    if (!own)
        line->addStretch(1);
    return row;
}

void SessionChatPanel::Append(const Value &entry, std::size_t following)
{
    // following counts rows from the end: with 10 rows and following 2 the new row goes at 8; a
    // following past the count gives 0.
    const int at = std::max(0, m_messageRows->count() - int(following));
    m_messageRows->insertWidget(at, rowFor(entry));
    // No more bubbles than the history holds entries.
    while (m_messageRows->count() > int(ChatHistory::kMaxEntries)) {
        QLayoutItem *first = m_messageRows->takeAt(0);
        // Deleting the widget removes the row and its bubble; takeAt hands the layout item over,
        // so it is deleted too.
        delete first->widget();
        delete first;
    }
    // Scrolls even when the row went in before others.
    scrollToEnd();
}

void SessionChatPanel::History(const std::vector<Value> &entries, bool more)
{
    // Rebuilds from scratch in number order; unlike Append it neither trims nor scrolls.
    const std::vector<Value> sorted = ChatHistory::Sorted(entries);
    ClearMessages();
    for (const Value &entry : sorted)
        m_messageRows->addWidget(rowFor(entry));
    // The first number becomes the before value of the next older request.
    m_oldestNumber = ChatHistory::FirstNumber(sorted);
    m_older->setVisible(ChatHistory::OffersOlder(more, m_oldestNumber));
    // Enables the button again, which olderAsync disabled while its page was awaited.
    m_older->setEnabled(true);
}

void SessionChatPanel::ClearMessages()
{
    // takeAt returns null once the layout is empty, which ends the loop; every item in
    // m_messageRows is a row.
    while (QLayoutItem *item = m_messageRows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

void SessionChatPanel::Failure()
{
    m_status->setText(t("Nie udało się wykonać operacji."));
}

void SessionChatPanel::Participants(const Value &identity)
{
    if (auto name = ChatHistory::DisplayName(identity))
        m_remoteName = *name;
}

void SessionChatPanel::Attached()
{
    auto request = requestHistoryAsync();
    static_cast<void>(request);
}

void SessionChatPanel::SetConnected(bool connected)
{
    m_box->setEnabled(connected);
}

void SessionChatPanel::FocusMessageBox()
{
    m_box->setFocus(Qt::OtherFocusReason);
}

std::vector<ChatBubble *> SessionChatPanel::Bubbles() const
{
    std::vector<ChatBubble *> out;
    for (int i = 0; i < m_messageRows->count(); ++i) {
        // Items without a widget are skipped, and only a bubble that is a direct child of its row
        // counts.
        if (QWidget *row = m_messageRows->itemAt(i)->widget()) {
            if (auto *bubble = row->findChild<ChatBubble *>(QString(), Qt::FindDirectChildrenOnly))
                out.push_back(bubble);
        }
    }
    return out;
}

void SessionChatPanel::scrollToEnd()
{
    // The flag is set before the value, so the bar reaches the current maximum now and the next
    // range change carries it to the new one.
    m_followEnd = true;
    QScrollBar *bar = m_scroll->verticalScrollBar();
    bar->setValue(bar->maximum());
}

QCoro::Task<void> SessionChatPanel::sendAsync()
{
    // Outgoing returns nothing for a text that may not be sent; the box is left as it is.
    const std::optional<QString> text = ChatHistory::Outgoing(m_box->toPlainText());
    if (!text || !m_session)
        co_return;
    // The panel may be gone when the await resumes; self and m_session are checked then.
    QPointer<SessionChatPanel> self(this);
    // The pages asked for until now cannot hold it.
    const ChatHistory::Ticket after = m_history->LastRequest();
    // The ticket is taken before the frame leaves, so requests made while the send is on its way
    // count as later ones.
    auto sent = m_session->ExtensionAsync(
        {{"protocol", "tn-chat-v1"}, {"type", "message"}, {"text", text->toStdString()}});
    const bool delivered = co_await std::move(sent);
    if (!self || !m_session)
        co_return;
    if (!delivered) {
        // The message did not go out: it stays in the box to be sent again.
        Failure();
        co_return;
    }
    // Only a delivered message is recorded and clears the box.
    m_session->RememberLocalChat(*text, after);
    m_box->clear();
    scrollToEnd();
}

QCoro::Task<void> SessionChatPanel::olderAsync()
{
    if (!m_session)
        co_return;
    // The button stays disabled until History enables it with the next page.
    m_older->setEnabled(false);
    // m_oldestNumber is not 0 while the button shows, so this asks for an older page, not the
    // newest.
    auto sent = requestAsync(m_oldestNumber);
    co_await std::move(sent);
}

QCoro::Task<void> SessionChatPanel::clearAsync()
{
    if (!m_session)
        co_return;
    QPointer<SessionChatPanel> self(this);
    auto confirmed = Dialogs::ConfirmAsync(m_session->HostWindow(), t("Wyczyścić rozmowę?"));
    const bool yes = co_await std::move(confirmed);
    if (!yes || !self || !m_session)
        co_return;
    // The bubbles are not removed here.
    auto sent = m_session->ExtensionAsync({{"protocol", "tn-chat-v1"}, {"type", "clear"}});
    co_await std::move(sent);
}

QCoro::Task<void> SessionChatPanel::requestHistoryAsync()
{
    if (!m_session)
        co_return;
    QPointer<SessionChatPanel> self(this);
    auto sent = requestAsync(0);
    co_await std::move(sent);
    // The box gets the focus only after the request's send has finished, and only if the panel
    // still exists.
    if (self)
        FocusMessageBox();
}

QCoro::Task<void> SessionChatPanel::requestAsync(std::int64_t before)
{
    // The history is shared with the session and outlives the panel.
    const std::shared_ptr<ChatHistory> history = m_history;
    RemoteWindow::PeerFrame frame {{"protocol", "tn-chat-v1"}, {"type", "history"}};
    // Before 0 leaves the before member out, so the frame holds just the protocol and the type.
    if (before)
        frame.emplace_back("before", before);
    // The request is noted before it is sent; a frame that did not go out withdraws its ticket, so
    // no page is expected for it.
    const ChatHistory::Ticket ticket = history->Requesting(before == 0);
    auto sent = m_session->ExtensionAsync(std::move(frame));
    if (!co_await std::move(sent))
        history->NotSent(ticket);
}

} // namespace desktop
