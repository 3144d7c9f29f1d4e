#pragma once

// The overlay's windows. Internal to hostui; everything here runs on the GUI thread.

#include "internal/base/cancel.h"
#include "internal/controllerlabel/controller_label.h"
#include "internal/hostui/chat_client.h"
#include "internal/hostui/geometry.h"
#include "internal/sessionchat/session.h"

#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <xcb/xcb.h>

namespace platform {
class PointerSource;
}

namespace hostui {

// The X11 classes of the overlay's windows, so that a capturing engine can leave them out.
// Nothing more is done: any program that captures the screen sees these windows.
inline constexpr char kIndicatorClass[] = "TovrinOwnerIndicator";
inline constexpr char kChatClass[] = "TovrinOwnerChat";

// An owner-drawn button of the bar or the chat window, with the hand cursor while enabled.
class OverlayButton : public QPushButton
{
public:
    enum class Kind {
        BarDisconnect,
        BarChat,
        Primary,
        Secondary,
    };
    OverlayButton(Kind kind, const QString &text, const QFont &font, QWidget *parent);

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    Kind m_kind;
    bool m_hovered = false;
};

class IndicatorBar;

// What a bar shares with its stop function and the threads that wait for it.
struct IndicatorShared
{
    std::function<void()> disconnect;
    std::atomic<bool> disconnectStarted = false;
    std::atomic<bool> closePosted = false;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false; // under mutex
    QPointer<IndicatorBar> bar; // GUI thread only

    void raiseDone()
    {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        ended.notify_all();
    }
};

class IndicatorBar : public QWidget
{
public:
    IndicatorBar(std::shared_ptr<IndicatorShared> shared,
        std::shared_ptr<const controllerlabel::ControllerLabel> label);
    ~IndicatorBar() override;

    // Makes the bar's window and shows it; on failure the window is gone again.
    base::Status create();
    // Closes the bar for good: reader stopped, window gone, wallpaper restored, done raised.
    // Idempotent.
    void finish();

    void setChatURL(const std::string &url);
    const std::string &chatURL() const { return m_chatURL; }
    void setPassThrough(bool injected);
    bool passThrough() const { return m_passThrough; }
    // Reads the label and the pointer state and repaints when they changed.
    void refreshLabel();
    // The label's text as last painted.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void requestDisconnect();
    void rearrange();
    void placeButtons();
    QRect workArea() const;

    std::shared_ptr<IndicatorShared> m_shared;
    std::shared_ptr<const controllerlabel::ControllerLabel> m_label;
    int m_dpi = kBaseDpi;
    BarSize m_size;
    int m_dragTop = 0;
    QFont m_font;
    QTimer m_timer;
    OverlayButton *m_disconnect = nullptr;
    OverlayButton *m_chat = nullptr;
    std::string m_chatURL;
    bool m_passThrough = false;
    bool m_pointerBlocked = false;
    QString m_controllerText;
    bool m_dragging = false;
    int m_dragOffset = 0;
    bool m_finished = false;
    bool m_registered = false;
    std::unique_ptr<platform::PointerSource> m_source;
    // Filled on the wallpaper thread; run there when the bar goes.
    std::shared_ptr<std::function<void()>> m_restoreWallpaper;
};

class ChatInput : public QPlainTextEdit
{
public:
    explicit ChatInput(QWidget *parent);
    std::function<void()> onSubmit;

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void keepWithinLimit();
    QString m_accepted;
};

class ChatWindow : public QWidget
{
public:
    ChatWindow(std::string url, ChatClient client);
    ~ChatWindow() override;

    base::Status create();
    // Cancels the window's work and hides it; it is destroyed once its requests have ended.
    // Idempotent.
    void closeForGood();
    void showAndRaise();
    void setPassThrough(bool injected);
    bool passThrough() const { return m_passThrough; }
    const std::string &url() const { return m_url; }
    void submit();
    // The state has changed: refresh the buttons and repaint.
    void refresh();
    // The status line as painted now (empty when none).
    QString statusText() const;
    ChatInput *input() const { return m_input; }
    const sessionchat::State &state() const { return m_state; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    class Running;

    void layoutControls();
    void poll();
    void clearChat();

    const std::string m_url;
    std::shared_ptr<const ChatClient> m_client;
    base::CancellationToken m_ctx;
    QFont m_font;
    ChatInput *m_input = nullptr;
    OverlayButton *m_send = nullptr;
    OverlayButton *m_clear = nullptr;
    sessionchat::State m_state;
    bool m_failed = false;
    bool m_sending = false;
    int m_scroll = 0;
    std::uint64_t m_last = 0;
    bool m_passThrough = false;
    bool m_closed = false;
    int m_running = 0; // requests in flight
    QTimer m_poll;
};

// The registries of the overlay's windows, on the GUI thread.
struct Registry
{
    std::vector<QPointer<IndicatorBar>> bars;
    std::map<std::string, QPointer<ChatWindow>> chats;
};
Registry &registry();

// The hooks in force (see OverlayHooks).
struct OverlayHooks;
const OverlayHooks &hooks();

// Posts the origin of a pointer event to the GUI thread, coalescing a burst into one call.
void notePointerOrigin(bool injected);

// Sets the X11 class of a window and reads it back; "no display" without X11.
base::Status setWindowClass(QWidget *window, const char *name);
// X11 cannot keep a window out of another program's screen capture. An overlay window only
// carries its class so that a capturing engine can leave it out; the error says that this mark
// is what failed.
base::Status markForCapture(QWidget *window, const char *className);
// The X atom of a name; XCB_NONE when the server does not answer.
xcb_atom_t internAtom(xcb_connection_t *c, const char *name);
// Keeps the window out of the taskbar and the pager; call before it is shown.
void setSkipTaskbar(QWidget *window);
// Empties the window's input region (injected) or gives it back its whole area.
void setInputPassThrough(QWidget *window, bool injected);

// The pointer menu of a bar at a screen position; nothing without an active pointer manager.
void showPointerMenu(QWidget *bar, QPoint globalPos);

} // namespace hostui
