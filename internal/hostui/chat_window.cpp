/*
 * Implements the owner's chat window: an edit control capped at the chat's byte limit, a send and
 * a clear button, and a painted list of message bubbles. State comes from polling the client with
 * a single-shot timer that is restarted only after a snapshot succeeds, so polls never overlap. A
 * failed snapshot, or a session that is no longer ready, closes the window for good. Each request
 * runs in a coroutine that holds a QPointer to the window, the shared client and a copy of the
 * window's cancellation token. A Running guard counts each such request, so a closed window is
 * deleted only after its last request ends.
 */
#include "internal/hostui/hostui.h"
#include "internal/hostui/theme.h"
#include "internal/hostui/widgets.h"
#include "internal/sessionchat/frame.h"

#include <QCloseEvent>
#include <QCoroTask>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QWheelEvent>

namespace hostui {
namespace {

constexpr char kTitle[] = "Halcyra Remote · Czat";
constexpr char kStatusEnded[] = "Sesja zakończona";
constexpr char kStatusFailed[] = "Nie wysłano. Spróbuj ponownie.";
constexpr char kStatusHistory[] = "Nie udało się zapisać historii rozmowy.";
constexpr char kOwnName[] = "Ty";
constexpr char kRemoteFallback[] = "Osoba sterująca";

} // namespace

// Tab moves focus instead of inserting a tab, and every change is checked against the byte limit.
ChatInput::ChatInput(QWidget *parent)
    : QPlainTextEdit(parent)
{
    setObjectName(QStringLiteral("input"));
    setTabChangesFocus(true);
    connect(this, &QPlainTextEdit::textChanged, this, [this] { keepWithinLimit(); });
}

void ChatInput::keyPressEvent(QKeyEvent *event)
{
    // Enter on either key submits. With Shift held the key falls through, so the base class
    // inserts a line break. A submit key is consumed even when onSubmit is not set.
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && !(event->modifiers() & Qt::ShiftModifier)) {
        if (onSubmit)
            onSubmit();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void ChatInput::keepWithinLimit()
{
    // The chat takes at most 2000 bytes of UTF-8 per message: an edit that would pass that is
    // refused, so everything typed can also be sent.
    const QString text = toPlainText();
    // m_accepted always holds the last text within the limit; it is the text restored below.
    if (static_cast<std::size_t>(text.toUtf8().size()) <= sessionchat::kMaxTextBytes) {
        m_accepted = text;
        return;
    }
    // The cursor goes back to where the refused edit began.
    const int position
        = std::clamp(textCursor().position() - static_cast<int>(text.size() - m_accepted.size()), 0,
            static_cast<int>(m_accepted.size()));
    // The blocker keeps setPlainText from firing textChanged and re-entering this check. Example:
    // with 1998 ASCII characters accepted and the cursor at 2003 after a 5-character paste, the
    // cursor returns to 2003 − 5 = 1998, clamped to the restored text's length.
    const QSignalBlocker blocker(this);
    setPlainText(m_accepted);
    QTextCursor cursor = textCursor();
    cursor.setPosition(position);
    setTextCursor(cursor);
}

// Counts a request of the window while its coroutine runs. A closed window waits for the last
// one to end before it goes, so that no request outlives it.
class ChatWindow::Running
{
public:
    // A null window counts nothing. QPointer becomes null once the window is destroyed, so the
    // guard never touches a deleted window.
    explicit Running(QPointer<ChatWindow> window)
        : m_window(std::move(window))
    {
        if (m_window)
            ++m_window->m_running;
    }
    ~Running()
    {
        // Only the last guard of a window already closed by closeForGood schedules its deletion;
        // an open window is never deleted here.
        if (m_window && --m_window->m_running == 0 && m_window->m_closed)
            m_window->deleteLater();
    }
    // A copy would decrement the count twice for one increment.
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;

private:
    QPointer<ChatWindow> m_window;
};

// The client is held in a shared_ptr, so each request coroutine keeps it alive even if the window
// goes away while the request is pending. WA_ShowWithoutActivating lets the window appear without
// taking focus. WA_OpaquePaintEvent matches paintEvent, which fills the whole rect first.
ChatWindow::ChatWindow(std::string url, ChatClient client)
    : QWidget(nullptr, Qt::Window)
    , m_url(std::move(url))
    , m_client(std::make_shared<const ChatClient>(std::move(client)))
{
    setObjectName(QStringLiteral("ownerChat"));
    setWindowTitle(QString::fromUtf8(kTitle));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

ChatWindow::~ChatWindow()
{
    // Cancels any pending request, so its coroutine returns without touching the window.
    m_ctx.cancel();
}

base::Status ChatWindow::create()
{
    QScreen *screen = QGuiApplication::primaryScreen();
    // Without a primary screen, the window's own width is passed, which puts it at x 0 (396 − 412,
    // raised to 0).
    const QPoint origin = chatOrigin(screen ? screen->geometry().width() : kChatWidth);
    setGeometry(origin.x(), origin.y(), kChatWidth, kChatHeight);
    // Forces a native window to exist before markForCapture is applied. If marking fails, create
    // returns an error before any control is made.
    winId();
    if (auto status = markForCapture(this, kChatClass); !status)
        return base::fail(
            base::Error("exclude owner chat from capture: " + status.error().describe()));

    m_font = overlayFont(400);
    m_input = new ChatInput(this);
    m_input->setFont(m_font);
    m_input->setStyleSheet(QStringLiteral(
        "QPlainTextEdit { color: rgb(33,59,82); background: white; border: none; }"));
    // Enter and the send button both go through submit().
    m_input->onSubmit = [this] { submit(); };
    m_clear = new OverlayButton(
        OverlayButton::Kind::Secondary, QStringLiteral("Wyczyść"), m_font, this);
    m_clear->setObjectName(QStringLiteral("clear"));
    m_send
        = new OverlayButton(OverlayButton::Kind::Primary, QStringLiteral("Wyślij"), m_font, this);
    m_send->setObjectName(QStringLiteral("send"));
    connect(m_send, &QPushButton::clicked, this, [this] { submit(); });
    connect(m_clear, &QPushButton::clicked, this, [this] { clearChat(); });
    const QIcon icon = appIcon(32);
    if (!icon.isNull())
        setWindowIcon(icon);
    // refresh uses both buttons, so it can run only after they exist. The controls are placed and
    // enabled from the still empty state before the first show.
    layoutControls();
    refresh();
    show();

    // The timer is single-shot and poll restarts it only after a successful snapshot, so at most
    // one snapshot is pending and a failure stops polling. The first poll runs at once instead of
    // after one period.
    m_poll.setSingleShot(true);
    m_poll.setInterval(hooks().chatPollPeriod);
    connect(&m_poll, &QTimer::timeout, this, [this] { poll(); });
    poll();
    return {};
}

void ChatWindow::closeForGood()
{
    // A second close does nothing.
    if (m_closed)
        return;
    m_closed = true;
    // Cancelling makes pending coroutines return without touching the window.
    m_ctx.cancel();
    m_poll.stop();
    auto &chats = registry().chats;
    // The registry entry is removed only when it is empty or points at this window, so a newer
    // window registered under the same address stays in place.
    if (auto it = chats.find(m_url); it != chats.end() && (!it->second || it->second == this))
        chats.erase(it);
    hide();
    // While requests are still running, the last Running guard deletes the window instead.
    if (m_running == 0)
        deleteLater();
}

void ChatWindow::showAndRaise()
{
    show();
    raise();
    activateWindow();
}

void ChatWindow::setPassThrough(bool injected)
{
    // setInputPassThrough is called only when the flag actually changes.
    if (std::exchange(m_passThrough, injected) != injected)
        setInputPassThrough(this, injected);
}

void ChatWindow::poll()
{
    // The coroutine takes its inputs as parameters, which live in its own frame. Captures would
    // live in the temporary lambda and dangle after the first suspension.
    [](QPointer<ChatWindow> self, std::shared_ptr<const ChatClient> client,
        base::CancellationToken ctx) -> QCoro::Task<> {
        const Running running(self);
        auto state = co_await client->snapshot(ctx);
        // After the wait the window may be gone or closing; either way nothing is updated and the
        // timer is not restarted.
        if (!self || ctx.isCanceled())
            co_return;
        // Any failed snapshot, a timed-out one included, ends the window.
        if (!state) {
            self->closeForGood();
            co_return;
        }
        // The new state is stored either way, but only a difference in one of these fields
        // triggers a refresh.
        const bool changed = state->ready != self->m_state.ready
            || state->messages != self->m_state.messages
            || state->ownerName != self->m_state.ownerName
            || state->remoteName != self->m_state.remoteName || state->open != self->m_state.open
            || state->historyError != self->m_state.historyError
            || state->cleared != self->m_state.cleared
            || state->historyThrough != self->m_state.historyThrough;
        self->m_state = std::move(*state);
        if (changed)
            self->refresh();
        // Once the session reports it is not ready, the window closes and polling stops.
        if (!self->m_state.ready) {
            self->closeForGood();
            co_return;
        }
        // The next poll comes one period after this one finished.
        self->m_poll.start();
    }(this, m_client, m_ctx);
}

void ChatWindow::submit()
{
    // Ignored while a send is pending or the session is not ready, which also keeps a held Enter
    // from sending twice.
    if (m_sending || !m_state.ready)
        return;
    m_sending = true;
    QString typed = m_input->toPlainText();
    std::string text = typed.toStdString();
    // The local copy of the typed text is overwritten with zeros once it has been converted to
    // UTF-8. The coroutine zeros its own string after the send.
    typed.fill(QChar(0));
    // The send button is disabled at once; refresh sets both buttons again when the send ends.
    m_send->setEnabled(false);
    [](QPointer<ChatWindow> self, std::shared_ptr<const ChatClient> client,
        base::CancellationToken ctx, std::string text) -> QCoro::Task<> {
        const Running running(self);
        auto sent = co_await client->send(ctx, text);
        std::fill(text.begin(), text.end(), '\0');
        if (!self || ctx.isCanceled())
            co_return;
        // m_failed reflects only the latest send and drives the status line. The input is cleared
        // only on success, so a failed message stays for another try.
        self->m_failed = !sent;
        self->m_sending = false;
        if (sent)
            self->m_input->clear();
        self->refresh();
    }(this, m_client, m_ctx, std::move(text));
}

void ChatWindow::clearChat()
{
    [](QPointer<ChatWindow> self, std::shared_ptr<const ChatClient> client,
        base::CancellationToken ctx) -> QCoro::Task<> {
        const Running running(self);
        auto cleared = co_await client->clear(ctx);
        // A successful clear only repaints with the state still held; the emptied list arrives
        // with the next poll. A failed clear shows nothing.
        if (cleared && self && !ctx.isCanceled())
            self->refresh();
    }(this, m_client, m_ctx);
}

void ChatWindow::refresh()
{
    // Both buttons are usable only while the session is ready and no send is pending.
    const bool usable = m_state.ready && !m_sending;
    m_send->setEnabled(usable);
    m_clear->setEnabled(usable);
    update();
}

void ChatWindow::layoutControls()
{
    const ChatLayout layout = chatLayout(width(), height());
    m_clear->setGeometry(layout.clear);
    m_input->setGeometry(layout.input);
    m_send->setGeometry(layout.send);
}

void ChatWindow::resizeEvent(QResizeEvent *event)
{
    // Until create has made the controls there is nothing to place.
    if (m_input)
        layoutControls();
    QWidget::resizeEvent(event);
}

void ChatWindow::closeEvent(QCloseEvent *event)
{
    // The title bar's close only hides the window; it stays open for the chat.
    event->ignore();
    hide();
}

void ChatWindow::wheelEvent(QWheelEvent *event)
{
    // One wheel notch of 120 moves 40 pixels, and turning the wheel up lowers the offset. The
    // value may leave the valid range here; it is clamped at the next paint.
    m_scroll -= event->angleDelta().y() / 3;
    update();
}

QString ChatWindow::statusText() const
{
    // An ended session comes first, then a failed send, then a history error; otherwise no status
    // is drawn.
    if (!m_state.ready)
        return QString::fromUtf8(kStatusEnded);
    if (m_failed)
        return QString::fromUtf8(kStatusFailed);
    if (m_state.historyError)
        return QString::fromUtf8(kStatusHistory);
    return {};
}

void ChatWindow::paintEvent(QPaintEvent *)
{
    const int right = width();
    const int bottom = height();
    QPainter painter(this);
    painter.fillRect(rect(), kChatBackground);
    painter.setFont(m_font);

    const QRect card = chatInputCard(right, bottom);
    themeCard(painter, card.left(), card.top(), card.right() + 1, card.bottom() + 1, Qt::white,
        QColor(203, 211, 220), 12);
    themeCard(painter, 0, 0, right, 52, kBarColor, kBarColor, 0);
    indicatorText(
        painter, QStringLiteral("Czat"), QRect(16, 14, right - 32, 30), m_font, Qt::white, false);

    const int textWidth = chatTextWidth(right);
    const QFontMetrics metrics(m_font);
    std::vector<int> heights;
    int total = 0;
    for (const auto &message : m_state.messages) {
        // Each message is measured word-wrapped to the text width with a practically unbounded
        // height, so only the width limits the layout. Each bubble then takes a further 10 pixels
        // of gap.
        const QRect bounds = metrics.boundingRect(QRect(0, 0, textWidth, 1 << 20), Qt::TextWordWrap,
            QString::fromStdString(message.text));
        heights.push_back(bubbleHeight(bounds.height()));
        total += heights.back() + 10;
    }
    // Clamping here keeps wheel offsets and shrinking lists in range.
    m_scroll = clampScroll(m_scroll, total, bottom);
    // A new last message number jumps to the bottom so the newest message is in view. While the
    // last number stays the same, the current scroll position is kept.
    if (!m_state.messages.empty() && m_state.messages.back().number != m_last) {
        m_last = m_state.messages.back().number;
        m_scroll = maxScroll(total, bottom);
    }

    painter.save();
    painter.setClipRect(chatMessageClip(right, bottom));
    painter.setRenderHint(QPainter::Antialiasing, true);
    // Bubbles start 2 pixels below the 52-pixel bar, moved up by the scroll offset.
    int y = 54 - m_scroll;
    const QString remoteName = m_state.remoteName.empty()
        ? QString::fromUtf8(kRemoteFallback)
        : QString::fromStdString(m_state.remoteName);
    for (std::size_t i = 0; i < m_state.messages.size(); ++i) {
        const auto &message = m_state.messages[i];
        const int h = heights[i];
        // Only bubbles that overlap the band between the bar and bottom − 106 are drawn; the clip
        // trims the partly visible ones.
        if (y + h > 51 && y < bottom - 106) {
            const bool own = message.from == sessionchat::kOwner;
            // Own messages are inset 46 pixels on the left and the other side's on the right, with
            // 16 pixels on the opposite side.
            const int left = own ? 46 : 16;
            const int end = own ? right - 16 : right - 46;
            painter.setPen(Qt::NoPen);
            painter.setBrush(own ? QColor(231, 237, 242) : QColor(Qt::white));
            painter.drawRoundedRect(QRect(left, y, end - left, h), 7, 7);
            indicatorText(painter, own ? QString::fromUtf8(kOwnName) : remoteName,
                QRect(left + 12, y + 8, end - left - 24, 19), m_font, QColor(97, 125, 147), false);
            painter.setPen(kChatText);
            // The text box starts 28 pixels down, under the 19-pixel name row. It is h − 36 tall,
            // which is the measured text height plus 2, given bubbleHeight's 38.
            painter.drawText(QRect(left + 12, y + 28, end - left - 24, h - 36), Qt::TextWordWrap,
                QString::fromStdString(message.text));
        }
        y += h + 10;
    }
    painter.restore();

    const QString status = statusText();
    // The status line is drawn after restore, outside the message clip.
    if (!status.isEmpty())
        indicatorText(painter, status, chatStatusRect(right, bottom), m_font, kChatText, false);
}

} // namespace hostui
