#include "desktop/look/dialogs.h"

#include "desktop/look/app_styles.h"
#include "desktop/look/appearance.h"
#include "desktop/look/event_hook.h"
#include "desktop/shell/completion.h"
#include "desktop/shell/ui_text.h"

#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

namespace desktop {
namespace {

constexpr int kMargin = 24;

// Answers carried in the dialog's result code; 0 (reject: Esc, closing) is the negative one.
enum Answer { kCancel = 0, kYes = 1, kNo = 2, kAll = 3 };

QVBoxLayout *stack(QDialog *dialog, int spacing)
{
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    layout->setSpacing(spacing);
    return layout;
}

QLabel *wrapping(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

struct ButtonPlan
{
    const char *polish;
    int answer;
    bool isDefault;
    bool primary;
};

// The right-aligned row; only the default button answers Enter, whatever has the focus.
void addButtons(QDialog *dialog, QVBoxLayout *layout, std::initializer_list<ButtonPlan> plans)
{
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch(1);
    for (const ButtonPlan &plan : plans) {
        auto *button = new QPushButton(t(plan.polish), dialog);
        button->setAutoDefault(false);
        button->setDefault(plan.isDefault);
        if (plan.primary)
            AppStyles::SetClasses(button, {QStringLiteral("primary")});
        const int answer = plan.answer;
        QObject::connect(button, &QPushButton::clicked, dialog, [dialog, answer] {
            if (answer == kCancel)
                dialog->reject();
            else
                dialog->done(answer);
        });
        row->addWidget(button);
    }
    layout->addLayout(row);
}

// Gives the dialog the height its content takes at its fixed width; true when that changed it.
bool fitHeight(QDialog *dialog)
{
    QLayout *layout = dialog->layout();
    if (!layout)
        return false;
    const int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(dialog->width())
                                                   : layout->totalSizeHint().height();
    if (height == dialog->height() && dialog->minimumHeight() == dialog->maximumHeight())
        return false;
    dialog->setFixedHeight(height);
    return true;
}

void centreOnOwner(QDialog *dialog)
{
    if (QWidget *owner = dialog->parentWidget()) {
        const QRect frame = owner->window()->frameGeometry();
        const QSize own = dialog->frameGeometry().size();
        dialog->move(frame.center() - QPoint(own.width() / 2, own.height() / 2));
    }
}

} // namespace

void Dialogs::ConfigureModal(QDialog *dialog, QWidget *owner)
{
    Qt::WindowFlags flags
        = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
    if (owner) {
        QWidget *top = owner->window();
        if ((top->windowFlags() & Qt::WindowStaysOnTopHint) || top->isFullScreen())
            flags |= Qt::WindowStaysOnTopHint;
    }
    dialog->setWindowFlags(flags);
    dialog->setWindowModality(owner ? Qt::WindowModal : Qt::ApplicationModal);
    dialog->setSizeGripEnabled(false);
    Appearance::ConfigureWindow(dialog);
}

QDialog *Dialogs::Modal(QWidget *owner, const QString &title, int width)
{
    auto *dialog = new QDialog(owner ? owner->window() : nullptr);
    dialog->setWindowTitle(title);
    dialog->setFixedWidth(width);
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    ConfigureModal(dialog, owner);
    return dialog;
}

QCoro::Task<int> Dialogs::ShowAsync(QDialog *dialog)
{
    // The height follows the content at the fixed width, now and whenever the content asks
    // for another size (a part shown or hidden, a text rewrapped, a style applied): the
    // layout's request comes to the dialog after every such change. A new height puts the
    // dialog back on its owner's centre.
    dialog->ensurePolished();
    fitHeight(dialog);
    centreOnOwner(dialog);
    dialog->installEventFilter(new EventHook(dialog, [dialog](QObject *watched, QEvent *event) {
        if (watched != dialog)
            return false;
        // Once shown, its frame counts too.
        if (event->type() == QEvent::Show
            || (event->type() == QEvent::LayoutRequest && fitHeight(dialog)))
            centreOnOwner(dialog);
        return false;
    }));
    QPointer<QDialog> guard(dialog);
    auto answer = ResultAsync(dialog);
    dialog->open();
    const int result = co_await std::move(answer);
    if (guard)
        guard->deleteLater();
    co_return result;
}

QCoro::Task<int> Dialogs::ResultAsync(QDialog *dialog)
{
    // Not a wait on `finished` itself: it would never resume for a dialog deleted with its owner,
    // and its resumption is queued to the dialog, so it is lost when the dialog goes first.
    auto answer = std::make_shared<Completion<int>>();
    QObject::connect(
        dialog, &QDialog::finished, [answer](int result) { answer->Complete(result); });
    QObject::connect(
        dialog, &QObject::destroyed, [answer] { answer->Complete(QDialog::Rejected); });
    co_return co_await *answer;
}

QCoro::Task<bool> Dialogs::ConfirmAsync(QWidget *owner, QString message)
{
    QDialog *dialog = Modal(owner, QStringLiteral("Halcyra Remote"), 440);
    dialog->setObjectName(QStringLiteral("ConfirmDialog"));
    QVBoxLayout *layout = stack(dialog, 20);
    layout->addWidget(wrapping(message, dialog));
    addButtons(dialog, layout, {{"Nie", kCancel, false, false}, {"Tak", kYes, true, true}});
    const int answer = co_await ShowAsync(dialog);
    co_return answer == kYes;
}

QCoro::Task<std::optional<QString>> Dialogs::InputAsync(
    QWidget *owner, QString title, QString initial)
{
    QDialog *dialog = Modal(owner, title, 420);
    dialog->setObjectName(QStringLiteral("InputDialog"));
    QVBoxLayout *layout = stack(dialog, 16);
    QLabel *heading = wrapping(title, dialog);
    QFont font = heading->font();
    font.setPixelSize(20);
    heading->setFont(font);
    heading->setStyleSheet(QStringLiteral("font-size: 20px;"));
    layout->addWidget(heading);
    auto *box = new QLineEdit(initial, dialog);
    layout->addWidget(box);
    addButtons(dialog, layout, {{"Anuluj", kCancel, false, false}, {"Zapisz", kYes, true, true}});
    QPointer<QLineEdit> text(box);
    // Read before the dialog goes: the answer is the text as it stands, not trimmed.
    std::optional<QString> entered;
    QObject::connect(dialog, &QDialog::accepted, dialog, [&entered, text] {
        if (text)
            entered = text->text();
    });
    const int answer = co_await ShowAsync(dialog);
    if (answer != kYes)
        co_return std::nullopt;
    co_return entered;
}

QCoro::Task<QString> Dialogs::OverwriteAsync(QWidget *owner, QString fileName)
{
    QDialog *dialog = Modal(owner, UiText::Get(QStringLiteral("Plik już istnieje")), 540);
    dialog->setObjectName(QStringLiteral("OverwriteDialog"));
    QVBoxLayout *layout = stack(dialog, 20);
    // Shown in Polish in both languages.
    layout->addWidget(
        wrapping(QStringLiteral("Nadpisać plik „") + fileName + QStringLiteral("”?"), dialog));
    addButtons(dialog, layout,
        {{"Tak", kYes, false, true}, {"Nie", kNo, true, false},
            {"Tak, wszystkie", kAll, false, false}, {"Anuluj", kCancel, false, false}});
    switch (co_await ShowAsync(dialog)) {
    case kYes:
        co_return QStringLiteral("yes");
    case kNo:
        co_return QStringLiteral("no");
    case kAll:
        co_return QStringLiteral("all");
    default:
        co_return QStringLiteral("cancel");
    }
}

} // namespace desktop
