#include "desktop/session/session_chat_panel.h"

#include "desktop/look/appearance.h"
#include "desktop/look/dialogs.h"
#include "desktop/look/icons.h"
#include "desktop/session/remote_window.h"
#include "desktop/session/session_widgets.h"
#include "desktop/shell/ui_text.h"

#include <QAbstractTextDocumentLayout>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace desktop {

namespace {

using Value = base::json::Value;

constexpr int kMaxWidth = 330;
constexpr int kPadding = 13;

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
    connect(this, &QPlainTextEdit::textChanged, this, [this] {
        keepWithinLimit();
        fitHeight();
    });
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
    setFixedHeight(std::clamp(height, 38, 110));
}

void ChatMessageBox::changeEvent(QEvent *event)
{
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::FontChange)
        fitHeight();
}

void ChatMessageBox::keyPressEvent(QKeyEvent *event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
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
    if (text.size() <= kMaxCharacters) {
        m_accepted = text;
        return;
    }
    // An edit past the limit is refused as a whole; the cursor goes back to where it began.
    const int position
        = std::clamp(int(textCursor().position() - (text.size() - m_accepted.size())), 0,
            int(m_accepted.size()));
    const QSignalBlocker blocker(this);
    setPlainText(m_accepted);
    QTextCursor cursor = textCursor();
    cursor.setPosition(position);
    setTextCursor(cursor);
}

ChatBubble::ChatBubble(const QString &name, const QString &text, bool own, QWidget *parent)
    : QWidget(parent)
    , m_own(own)
{
    setObjectName(QStringLiteral("ChatBubble"));
    setMaximumWidth(kMaxWidth);
    auto *rows = new QVBoxLayout(this);
    rows->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    rows->setSpacing(5);
    auto *nameLine = new QLabel(name, this);
    nameLine->setObjectName(QStringLiteral("ChatBubbleName"));
    nameLine->setTextFormat(Qt::PlainText);
    nameLine->setFont(weighted(nameLine->font(), 11));
    auto *body = new QLabel(text, this);
    body->setObjectName(QStringLiteral("ChatBubbleText"));
    // The host's texts are shown as typed, tags and all.
    body->setTextFormat(Qt::PlainText);
    body->setWordWrap(true);
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A wrapped label does not tell its layout how tall it gets: the bubble takes the text's own
    // width (at most its maximum) and the height the wrapping needs at that width.
    const QFontMetrics metrics(body->font());
    int natural = 1;
    for (const QString &line : text.split(QLatin1Char('\n')))
        natural = std::max(natural, metrics.horizontalAdvance(line) + 2);
    const int width = std::min(natural, kMaxWidth - 2 * kPadding);
    body->setFixedWidth(width);
    body->setMinimumHeight(body->heightForWidth(width));
    rows->addWidget(nameLine);
    rows->addWidget(body);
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
    painter.setBrush(
        *Appearance::Brush(m_own ? QStringLiteral("#E5EFF8") : QStringLiteral("#FFFFFF")));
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
    if (!session.Name().isEmpty())
        m_remoteName = session.Name();

    auto *grid = new QGridLayout(this);
    grid->setContentsMargins(14, 14, 14, 14);
    grid->setSpacing(0);
    grid->setRowStretch(1, 1);

    auto *header = new QWidget(this);
    auto *headerGrid = new QGridLayout(header);
    headerGrid->setContentsMargins(0, 0, 0, 16);
    headerGrid->setColumnStretch(0, 1);
    auto *title = new QLabel(session.Name(), header);
    title->setObjectName(QStringLiteral("ChatTitle"));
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
    stackRows->addStretch(1);
    m_scroll->setWidget(stack);
    stack->setAutoFillBackground(false);
    // The end is reached once the layout has grown the range, not at the call.
    connect(m_scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int max) {
        if (m_followEnd)
            m_scroll->verticalScrollBar()->setValue(max);
    });
    connect(m_scroll->verticalScrollBar(), &QScrollBar::actionTriggered, this,
        [this](int) { m_followEnd = false; });
    grid->addWidget(m_scroll, 1, 0);

    auto *footer = new QWidget(this);
    auto *footerGrid = new QGridLayout(footer);
    footerGrid->setContentsMargins(0, 16, 0, 0);
    footerGrid->setHorizontalSpacing(8);
    footerGrid->setColumnStretch(0, 1);
    m_box = new ChatMessageBox(footer);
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

    for (const Value &entry : m_history->Entries())
        Append(entry);
}

ChatBubble *SessionChatPanel::bubbleFor(const Value &entry)
{
    const bool own = ChatHistory::Own(entry);
    return new ChatBubble(own ? t("Ty") : m_remoteName, ChatHistory::Text(entry), own, m_messages);
}

void SessionChatPanel::Append(const Value &entry, std::size_t following)
{
    ChatBubble *bubble = bubbleFor(entry);
    const int at = std::max(0, m_messageRows->count() - int(following));
    m_messageRows->insertWidget(at, bubble, 0, bubble->Own() ? Qt::AlignRight : Qt::AlignLeft);
    // No more bubbles than the history holds entries.
    while (m_messageRows->count() > int(ChatHistory::kMaxEntries)) {
        QLayoutItem *first = m_messageRows->takeAt(0);
        delete first->widget();
        delete first;
    }
    scrollToEnd();
}

void SessionChatPanel::History(const std::vector<Value> &entries, bool more)
{
    const std::vector<Value> sorted = ChatHistory::Sorted(entries);
    ClearMessages();
    for (const Value &entry : sorted) {
        ChatBubble *bubble = bubbleFor(entry);
        m_messageRows->addWidget(bubble, 0, bubble->Own() ? Qt::AlignRight : Qt::AlignLeft);
    }
    m_oldestNumber = ChatHistory::FirstNumber(sorted);
    m_older->setVisible(ChatHistory::OffersOlder(more, m_oldestNumber));
    m_older->setEnabled(true);
}

void SessionChatPanel::ClearMessages()
{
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
        if (auto *bubble = dynamic_cast<ChatBubble *>(m_messageRows->itemAt(i)->widget()))
            out.push_back(bubble);
    }
    return out;
}

void SessionChatPanel::scrollToEnd()
{
    m_followEnd = true;
    QScrollBar *bar = m_scroll->verticalScrollBar();
    bar->setValue(bar->maximum());
}

QCoro::Task<void> SessionChatPanel::sendAsync()
{
    const std::optional<QString> text = ChatHistory::Outgoing(m_box->toPlainText());
    if (!text || !m_session)
        co_return;
    QPointer<SessionChatPanel> self(this);
    // The pages asked for until now cannot hold it.
    const ChatHistory::Ticket after = m_history->LastRequest();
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
    m_session->RememberLocalChat(*text, after);
    m_box->clear();
    scrollToEnd();
}

QCoro::Task<void> SessionChatPanel::olderAsync()
{
    if (!m_session)
        co_return;
    m_older->setEnabled(false);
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
    if (self)
        FocusMessageBox();
}

QCoro::Task<void> SessionChatPanel::requestAsync(std::int64_t before)
{
    // The history is shared with the session and outlives the panel.
    const std::shared_ptr<ChatHistory> history = m_history;
    RemoteWindow::PeerFrame frame {{"protocol", "tn-chat-v1"}, {"type", "history"}};
    if (before)
        frame.emplace_back("before", before);
    const ChatHistory::Ticket ticket = history->Requesting(before == 0);
    auto sent = m_session->ExtensionAsync(std::move(frame));
    if (!co_await std::move(sent))
        history->NotSent(ticket);
}

} // namespace desktop
