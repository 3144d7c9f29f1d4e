// The session's settings dialog, the quality limit sent to the engine, the host's display list
// and the actions menu.

#include "desktop/session/remote_window.h"

#include "desktop/look/app_styles.h"
#include "desktop/look/dialogs.h"
#include "desktop/look/icons.h"
#include "desktop/session/session_widgets.h"
#include "desktop/shell/ui_text.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

namespace desktop {

namespace {

// Builds the session settings dialog and the actions menu. Every control in the dialog changes the
// live session at once. The quality slider sets QualityIndex and calls ApplyQualityAsync, which
// queues on QualityLock and uses QualityGeneration to drop superseded requests. The scale box sets
// ScaleMode and resizes the image. The literal-shortcuts box takes effect after ReleaseInput. The
// monitor box, shown only when UpdateDisplays has recorded two or more displays, sends
// selectDisplay. The reconnect box sets ReconnectMinutes. While the dialog is open,
// PerformanceLabel points at its label; a guard clears it, m_pointerLockBox and the settings
// button's highlight when the wait ends. ActionsClick pops up a menu whose items send sendAction
// messages.
QLabel *caption(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The text of a check box that wraps: the literal shortcuts' text is wider than the dialog. A
// click on the text works the box, as a click on a box's own text does.
class CheckText : public QLabel
{
public:
    CheckText(const QString &text, QCheckBox *box, QWidget *parent)
        : QLabel(text, parent)
        , m_box(box)
    {
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
        // The label uses the box's cursor, and the box's accessible name comes from the text,
        // because the box itself has no text.
        setCursor(box->cursor());
        box->setAccessibleName(text);
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        QLabel::mouseReleaseEvent(event);
        // Toggles only for a left-button release inside the label, so pressing on the text and
        // dragging away cancels. Nothing happens if the box is disabled or already destroyed.
        if (m_box && m_box->isEnabled() && event->button() == Qt::LeftButton
            && rect().contains(event->position().toPoint()))
            m_box->click();
    }

private:
    // Becomes null if the box is destroyed first, which the release handler checks.
    QPointer<QCheckBox> m_box;
};

QComboBox *choices(const char *name, const QStringList &items, int current, QWidget *parent)
{
    auto *box = new QComboBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    box->addItems(items);
    box->setCurrentIndex(current);
    box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return box;
}

} // namespace

QString RemoteWindow::QualityText() const
{
    return SessionSettings::QualityText(QualityIndex);
}

QCoro::Task<void> RemoteWindow::ApplyQualityAsync()
{
    QPointer<RemoteWindow> self(this);
    // Example: three quick slider moves start generations 1, 2 and 3. Generation 1 may take the
    // free lock and send at once; generations 2 and 3 wait, and when the lock frees, 2 sees 3 as
    // current and returns, so only 3 sends.
    const std::uint64_t generation = ++QualityGeneration;
    auto locking = QualityLock.Lock();
    // The lock's state is shared, so the guard lets go even when the view is gone by then.
    AsyncLock::Guard guard = co_await std::move(locking);
    if (!self || self->QualityGeneration != generation)
        co_return; // a later request supersedes this one
    // The rate is read after the lock is taken, so it reflects the latest QualityIndex, not the
    // one at request time.
    const SessionSettings::Bitrate rate = SessionSettings::BitrateOf(QualityIndex);
    auto sent = SendAsync(
        Value {{"type", "setBitrate"}, {"minBitrateBps", rate.min}, {"maxBitrateBps", rate.max}});
    co_await std::move(sent);
}

void RemoteWindow::UpdateDisplays(const Value &message)
{
    Displays = SessionSettings::DisplaysOf(message);
    // The count is kept in step with the list on every update.
    m_displayCount = int(Displays.list.size());
}

QCoro::Task<void> RemoteWindow::SessionSettingsClick()
{
    QPointer<RemoteWindow> self(this);
    QDialog *dialog = Dialogs::Modal(HostWindow(), t("Ustawienia sesji"), 420);
    dialog->setObjectName(QStringLiteral("SessionSettingsDialog"));
    auto *stack = new QVBoxLayout(dialog);
    stack->setContentsMargins(24, 24, 24, 24);
    stack->setSpacing(14);

    auto *heading = caption(t("Ustawienia sesji"), dialog);
    heading->setObjectName(QStringLiteral("SessionSettingsHeading"));
    QFont font = heading->font();
    font.setPixelSize(22);
    font.setWeight(QFont::DemiBold);
    heading->setFont(font);
    // The application's sheet sets label fonts; this one is the dialog's heading.
    heading->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 600;"));
    stack->addWidget(heading);

    AddPointerSettings(dialog);

    stack->addWidget(caption(t("Jakość obrazu"), dialog));
    auto *slider = new QSlider(Qt::Horizontal, dialog);
    slider->setObjectName(QStringLiteral("QualitySlider"));
    // The range and steps of 1 make each key press or click move exactly one quality level.
    slider->setRange(0, SessionSettings::kQualityCount - 1);
    slider->setSingleStep(1);
    slider->setPageStep(1);
    slider->setTickInterval(1);
    slider->setTickPosition(QSlider::TicksBelow);
    slider->setValue(QualityIndex);
    stack->addWidget(slider);
    auto *quality = caption(QualityText(), dialog);
    quality->setObjectName(QStringLiteral("QualityText"));
    stack->addWidget(quality);

    auto *performance = caption(QString(), dialog);
    performance->setObjectName(QStringLiteral("PerformanceText"));
    performance->setWordWrap(true);
    AppStyles::SetClasses(performance, {QStringLiteral("muted")});
    stack->addWidget(performance);
    // Stored on the view so RefreshPerformance can update the label while the dialog is open; the
    // Forget guard clears it afterwards.
    PerformanceLabel = performance;
    RefreshPerformance();

    stack->addWidget(caption(t("Rozmiar obrazu"), dialog));
    auto *scale = choices("ScaleModeBox", {t("Dopasuj"), t("Rozmiar oryginalny")},
        ScaleMode == QLatin1String("actual") ? 1 : 0, dialog);
    stack->addWidget(scale);

    auto *clipboard = new QCheckBox(t("Synchronizuj schowek"), dialog);
    clipboard->setObjectName(QStringLiteral("ClipboardSyncBox"));
    // The box is checked and disabled: it only informs the user and is never connected.
    clipboard->setChecked(true);
    clipboard->setEnabled(false);
    // Not translated.
    clipboard->setToolTip(
        QStringLiteral("Obecny silnik natywny synchronizuje schowek automatycznie."));
    stack->addWidget(clipboard);

    auto *literalRow = new QWidget(dialog);
    literalRow->setObjectName(QStringLiteral("LiteralShortcutsRow"));
    auto *literalLine = new QHBoxLayout(literalRow);
    literalLine->setContentsMargins(0, 0, 0, 0);
    literalLine->setSpacing(6);
    auto *literal = new QCheckBox(literalRow);
    literal->setObjectName(QStringLiteral("LiteralShortcutsBox"));
    literal->setChecked(LiteralShortcuts);
    literal->setCursor(Qt::PointingHandCursor);
    // Aligned to the top so the box stays level with the first line when the text wraps.
    literalLine->addWidget(literal, 0, Qt::AlignTop);
    auto *literalText = new CheckText(
        t("Dosłowne skróty klawiaturowe (terminal / nano / mc)"), literal, literalRow);
    literalText->setObjectName(QStringLiteral("LiteralShortcutsText"));
    literalLine->addWidget(literalText, 1);
    stack->addWidget(literalRow);

    QComboBox *monitor = nullptr;
    const Value &displays = Displays.list;
    // With fewer than two displays, monitor stays null and its handler below is never connected.
    if (displays.size() >= 2) {
        // Not translated.
        stack->addWidget(caption(QStringLiteral("Monitor"), dialog));
        QStringList names;
        for (std::size_t i = 0; i < displays.size(); ++i)
            names.push_back(SessionSettings::DisplayName(displays[i], int(i)));
        monitor = choices(
            "MonitorBox", names, SessionSettings::ActiveDisplayItem(Displays.active), dialog);
        stack->addWidget(monitor);
    }

    stack->addWidget(caption(t("Ponawiaj po zerwaniu połączenia"), dialog));
    QStringList reconnectItems;
    for (int i = 0; i < int(SessionSettings::kReconnectChoices.size()); ++i)
        reconnectItems.push_back(SessionSettings::ReconnectChoiceText(i));
    auto *reconnect = choices(
        "ReconnectBox", reconnectItems, SessionSettings::ReconnectItem(ReconnectMinutes), dialog);
    stack->addWidget(reconnect);

    auto *done = new QPushButton(t("Gotowe"), dialog);
    done->setObjectName(QStringLiteral("SessionSettingsDone"));
    AppStyles::SetClasses(done, {QStringLiteral("primary")});
    done->setDefault(true);
    // Esc rejects the dialog: the same button closes it either way.
    connect(done, &QPushButton::clicked, dialog, &QDialog::accept);
    stack->addWidget(done, 0, Qt::AlignRight);

    // Every choice acts at once on the live session and stays after the dialog closes.
    connect(slider, &QSlider::valueChanged, this, [this, quality](int value) {
        QualityIndex = value;
        quality->setText(QualityText());
        ApplyQualityAsync();
    });
    connect(scale, &QComboBox::currentIndexChanged, this, [this](int item) {
        ScaleMode = item == 1 ? QStringLiteral("actual") : QStringLiteral("fit");
        UpdateImageSize();
    });
    connect(literal, &QCheckBox::toggled, this, [this, literal](bool checked) {
        // The coroutine lambda has no captures and takes its QPointers as parameters, which live
        // in the coroutine frame after the outer lambda returns.
        auto apply = [](QPointer<RemoteWindow> self, QPointer<QCheckBox> box,
                         bool checked) -> QCoro::Task<void> {
            co_await self->ReleaseInput();
            // The box's state when the keys are free: a quick second click wins.
            if (self)
                self->LiteralShortcuts = box ? box->isChecked() : checked;
        };
        auto started = apply(QPointer<RemoteWindow>(this), QPointer<QCheckBox>(literal), checked);
        static_cast<void>(started);
    });
    if (monitor) {
        connect(monitor, &QComboBox::currentIndexChanged, this, [this](int item) {
            // An index of -1 means nothing is selected, so nothing is sent.
            if (item < 0)
                return;
            // The item's position in the list is used as the display ID sent to the host.
            Displays.active = std::to_string(item);
            auto sent
                = SendAsync(Value {{"type", "selectDisplay"}, {"displayId", Displays.active}});
            static_cast<void>(sent);
        });
    }
    connect(reconnect, &QComboBox::currentIndexChanged, this,
        [this](int item) { ReconnectMinutes = SessionSettings::ReconnectMinutesOf(item); });

    // The settings button stays highlighted while the dialog is open; the guard below removes the
    // highlight.
    AppStyles::AddClass(m_settingsButton, QStringLiteral("selected"));
    // Whatever ends the wait, the view forgets the dialog's controls.
    struct Forget
    {
        QPointer<RemoteWindow> view;
        // Runs when the coroutine frame is destroyed, whether the dialog was accepted or rejected;
        // if the view is already gone, there is nothing to reset.
        ~Forget()
        {
            if (!view)
                return;
            view->PerformanceLabel = nullptr;
            view->m_pointerLockBox = nullptr;
            AppStyles::RemoveClass(view->m_settingsButton, QStringLiteral("selected"));
        }
    } forget {self};
    const int result = co_await Dialogs::ShowAsync(dialog);
    static_cast<void>(result);
}

void RemoteWindow::ActionsClick()
{
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("SessionActionsMenu"));
    // The menu deletes itself after it closes, so a new menu is built on each click.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    struct Item
    {
        QString text;
        const char *icon;
        const char *action;
        bool enabled;
    };
    // Disabled rather than hidden, so the user sees what the host could do.
    const Item items[] = {
        {QStringLiteral("Ctrl+Alt+Del"), "keyboard", "sendCtrlAltDel",
            m_connected && m_supportsSecureAttention},
        {t("Zablokuj komputer"), "lock", "lockWorkstation", m_connected && m_supportsLock},
        {t("Zwolnij klawisze"), "keyboard", "releaseAllInputAction", m_connected},
    };
    for (const Item &item : items) {
        QAction *action
            = menu->addAction(Icons::Icon(QString::fromLatin1(item.icon), false), item.text);
        action->setObjectName(QString::fromLatin1(item.action));
        action->setEnabled(item.enabled);
        // The action name is copied into a std::string and captured, so the handler does not
        // depend on the items array, which is gone after this method returns.
        const std::string name = item.action;
        connect(action, &QAction::triggered, this, [this, name] {
            auto sent = SendAsync(Value {{"type", "sendAction"}, {"action", name}});
            static_cast<void>(sent);
        });
    }
    // When the actions button is hidden, the menu opens under the overflow button instead, at its
    // bottom-left corner.
    QPushButton *anchor = m_actionsButton->isVisible() ? m_actionsButton : m_overflowButton;
    menu->popup(anchor->mapToGlobal(QPoint(0, anchor->height())));
}

} // namespace desktop
