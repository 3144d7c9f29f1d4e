// Changing the saved computers: the add form, the edit form and the removal of a computer's
// menu. Each change is sent to the core and followed by a fresh list, so the directory shows what
// the core holds; the computer's group, chosen in the form, follows it into the local group
// store. A sign-out while a form is open discards the change, and no password stays in a form.

#include "desktop/main/main_window.h"

#include "desktop/look/dialogs.h"
#include "desktop/look/icons.h"
#include "desktop/main/computer_group_store.h"
#include "desktop/shell/ui_text.h"
#include "internal/base/secure_bytes.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace desktop {

namespace {

using base::json::TextOf;
using base::json::Value;

// Builds a parentless line edit named for lookup; callers keep it in a QPointer because the form
// may delete it while they wait.
QLineEdit *field(const char *name, const QString &text)
{
    auto *box = new QLineEdit(text);
    box->setObjectName(QString::fromLatin1(name));
    return box;
}

// The password box, masked with U+25CF.
QLineEdit *passwordField()
{
    QLineEdit *box = field("AddComputerPassword", QString());
    box->setEchoMode(QLineEdit::Password);
    box->setStyleSheet(QStringLiteral("lineedit-password-character: 9679;"));
    return box;
}

// The saved computers hold this ID.
bool listed(const Value &contacts, const std::string &id)
{
    // A non-array list, such as null, gives false, and so does an empty array; entries that are
    // not objects are skipped rather than matched.
    return contacts.is_array()
        && std::any_of(contacts.begin(), contacts.end(),
            [&](const Value &c) { return c.is_object() && TextOf(c, "id") == id; });
}

} // namespace

// The core's list after a change, unless the account changed meanwhile.
QCoro::Task<Outcome<void>> MainWindow::reloadContactsAsync(
    std::uint64_t generation, std::function<void()> regroup)
{
    // The window may be deleted while the call is pending, so it is checked through this pointer
    // before any member is touched.
    QPointer<MainWindow> self(this);
    auto call = m_bridge->CallAsync("contacts");
    auto contacts = co_await std::move(call);
    // A window that is gone ends the reload quietly with success, since there is nothing left to
    // render.
    if (!self)
        co_return Outcome<void> {};
    if (!contacts)
        co_return Fail(contacts.error());
    // A list fetched for an earlier account is dropped without an error, so it never replaces the
    // current account's computers.
    if (generation != m_generation)
        co_return Outcome<void> {};
    // The list is stored before regroup runs, so the regroup callback and RenderContacts both see
    // the fresh list.
    m_contacts = contactsOf(*contacts);
    // A change of groups renders the list itself.
    if (regroup)
        regroup();
    else
        RenderContacts();
    co_return Outcome<void> {};
}

QCoro::Task<void> MainWindow::AddComputerClick()
{
    // Taken before the form opens, so a sign-out while the form is shown is caught after it
    // closes.
    const std::uint64_t generation = m_generation;
    QPointer<QLineEdit> name = field("AddComputerName", QString());
    QPointer<QLineEdit> id = field("AddComputerId", QString());
    QPointer<QLineEdit> password = passwordField();
    auto *extra = new QWidget;
    auto *stack = new QVBoxLayout(extra);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(14);
    auto *thisComputer = new QPushButton(extra);
    thisComputer->setObjectName(QStringLiteral("ThisComputerButton"));
    auto *inner = new QHBoxLayout(thisComputer);
    inner->setContentsMargins(12, 8, 12, 8);
    inner->addWidget(
        Icons::Label(QStringLiteral("monitor"), t("Ten komputer"), false, thisComputer), 0,
        Qt::AlignCenter);
    thisComputer->setMinimumSize(inner->sizeHint());
    thisComputer->setAccessibleName(t("Ten komputer"));
    thisComputer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Enabled only when the host's ID normalizes to 12 characters; an empty or malformed host ID
    // leaves the button disabled.
    thisComputer->setEnabled(
        NormalizeId(QString::fromStdString(TextOf(m_host, "id"))).size() == 12);
    // The fields are captured as QPointers, so a click that comes after the form has destroyed
    // them does nothing.
    connect(thisComputer, &QPushButton::clicked, this, [this, name, id, password] {
        if (name && id && password)
            FillThisComputer(name, id, password);
    });
    stack->addWidget(thisComputer);
    GroupPicker picker = ComputerGroupPicker(std::string(), std::string());
    stack->addWidget(picker.panel);

    QPointer<MainWindow> self(this);
    std::vector<std::pair<QString, QWidget *>> fields;
    fields.emplace_back(t("Nazwa"), name.data());
    fields.emplace_back(t("ID komputera"), id.data());
    fields.emplace_back(t("Hasło (opcjonalnie)"), password.data());
    auto form = FormAsync(t("Dodaj komputer"), std::move(fields), t("Dodaj"), extra);
    const bool confirmed = co_await std::move(form);
    // If the window or any field was destroyed during the form, nothing can be read, so the method
    // leaves without a change.
    if (!self || !name || !id || !password)
        co_return;
    const std::string group = picker.selected();
    // A shared buffer, so the task and this frame hold the same string: addComputerAsync wipes it
    // once it is copied, and this frame wipes it again at the end.
    auto secret = std::make_shared<std::string>(password->text().toStdString());
    // The box is emptied right away, so the typed password does not stay in the widget whatever
    // happens next.
    password->clear();
    if (!confirmed || generation != m_generation) {
        base::wipe(*secret);
        co_return;
    }
    // Name and normalized ID are copied at confirmation, so later edits to the boxes cannot change
    // what is saved.
    std::function<QCoro::Task<Outcome<void>>()> add
        = [this, generation, name = name->text().toStdString(),
              device = NormalizeId(id->text()).toStdString(), secret,
              group]() { return addComputerAsync(generation, name, device, secret, group); };
    auto run = RunAsync(std::move(add));
    co_await std::move(run);
    base::wipe(*secret);
}

// Saves the computer, reloads the directory and puts the computer into its chosen group.
QCoro::Task<Outcome<void>> MainWindow::addComputerAsync(std::uint64_t generation, std::string name,
    std::string device, std::shared_ptr<std::string> password, std::string group)
{
    // An empty password saves the computer with remember false; any typed password sets it to
    // true.
    const bool remember = !password->empty();
    Value args {{"name", std::move(name)}, {"device", device}, {"password", *password},
        {"remember", remember}};
    // The shared buffer is wiped as soon as its text has been copied into args.
    base::wipe(*password);
    QPointer<MainWindow> self(this);
    auto saveCall = m_bridge->CallAsync("contact-save", std::move(args));
    auto saved = co_await std::move(saveCall);
    if (!self)
        co_return Outcome<void> {};
    if (!saved)
        co_return Fail(saved.error());
    // The poll runs first, so in most cases the new computer is already in m_contacts and no
    // second fetch is needed.
    co_await PollAsync();
    if (!self || generation != m_generation)
        co_return Outcome<void> {};
    // A poll already under way, or one that skipped the hidden directory, may not know the new
    // computer yet; its group must not be lost for that.
    if (!listed(m_contacts, device)) {
        auto reload = reloadContactsAsync(generation);
        // A failed reload returns its error and skips the group move, since the computer is not
        // known to the list yet.
        if (auto reloaded = co_await std::move(reload); !reloaded)
            co_return reloaded;
        if (!self || generation != m_generation)
            co_return Outcome<void> {};
    }
    (void)MoveComputerToGroup(device, group); // a refused change has shown its notice
    co_return Outcome<void> {};
}

QCoro::Task<void> MainWindow::EditContactAsync(Value contact)
{
    const std::uint64_t generation = m_generation;
    // The old ID names the entry for the core's update call and the key that is removed from the
    // group store.
    const std::string oldId = TextOf(contact, "id");
    QPointer<QLineEdit> name
        = field("AddComputerName", QString::fromStdString(TextOf(contact, "name")));
    QPointer<QLineEdit> id = field("AddComputerId", QString::fromStdString(oldId));
    QPointer<QLineEdit> password = passwordField();
    // An empty password box means the stored password is left as it is; see the check on secret
    // inside the task.
    password->setPlaceholderText(QString::fromLatin1("Bez zmian"));
    GroupPicker picker = ComputerGroupPicker(oldId, std::string());
    QPointer<MainWindow> self(this);
    std::vector<std::pair<QString, QWidget *>> fields;
    fields.emplace_back(t("Nazwa"), name.data());
    fields.emplace_back(t("ID komputera"), id.data());
    fields.emplace_back(t("Hasło (opcjonalnie)"), password.data());
    auto form = FormAsync(t("Edytuj komputer"), std::move(fields), t("Zapisz"), picker.panel);
    const bool confirmed = co_await std::move(form);
    if (!self || !name || !id || !password)
        co_return;
    const std::string group = picker.selected();
    const std::string newName = name->text().toStdString();
    const std::string newId = NormalizeId(id->text()).toStdString();
    // This copy is captured by value into the task below, so each copy is wiped by its own owner:
    // this frame at the end, the task on its failure paths or after building args.
    std::string secret = password->text().toStdString();
    password->clear();
    if (!confirmed || generation != m_generation) {
        base::wipe(secret);
        co_return;
    }
    // The group entry follows the computer to its new ID, into the group chosen in the form.
    std::function<void()> regroup = [this, oldId, newId, group] {
        (void)ChangeComputerGroups([&](ComputerGroupState &state) {
            state.Devices->Remove(oldId);
            if (!group.empty())
                state.Devices->Set(newId, group);
        });
    };
    std::function<QCoro::Task<Outcome<void>>()> edit
        = [this, generation, oldId, newId, newName, secret,
              regroup]() mutable -> QCoro::Task<Outcome<void>> {
        QPointer<MainWindow> self(this);
        auto updateCall = m_bridge->CallAsync(
            "contact-update", Value {{"device", newId}, {"value", oldId}, {"name", newName}});
        auto updated = co_await std::move(updateCall);
        // On any failure of the update, the task's copy of the password is wiped before it
        // returns.
        if (!self || !updated) {
            base::wipe(secret);
            if (!self)
                co_return Outcome<void> {};
            co_return Fail(updated.error());
        }
        // A password is saved only if one was typed, through contact-save with remember set, after
        // the name and ID update has succeeded.
        if (!secret.empty()) {
            Value args {
                {"device", newId}, {"name", newName}, {"password", secret}, {"remember", true}};
            base::wipe(secret);
            auto saveCall = m_bridge->CallAsync("contact-save", std::move(args));
            auto saved = co_await std::move(saveCall);
            if (!self)
                co_return Outcome<void> {};
            if (!saved)
                co_return Fail(saved.error());
        }
        // Passing regroup makes the reload run it in place of RenderContacts.
        auto reload = reloadContactsAsync(generation, regroup);
        co_return co_await std::move(reload);
    };
    base::wipe(secret);
    auto run = RunAsync(std::move(edit));
    co_await std::move(run);
}

QCoro::Task<void> MainWindow::RemoveContactAsync(std::string id, QString name)
{
    QPointer<MainWindow> self(this);
    // Shown as it stands in both languages.
    const QString question
        = QString::fromUtf8("Usunąć komputer „") + name + QString::fromUtf8("” z listy?");
    auto ask = Dialogs::ConfirmAsync(this, question);
    const bool yes = co_await std::move(ask);
    if (!self || !yes)
        co_return;
    // Read only after the answer, so a change of account while the question is shown does not stop
    // the deletion.
    const std::uint64_t generation = m_generation;
    std::function<QCoro::Task<Outcome<void>>()> remove
        = [this, id, generation]() -> QCoro::Task<Outcome<void>> {
        QPointer<MainWindow> self(this);
        // The list is reloaded only after the core confirms the deletion; a failure is returned
        // before any reload.
        auto call = m_bridge->CallAsync("contact-delete", Value {{"device", id}});
        auto deleted = co_await std::move(call);
        if (!self)
            co_return Outcome<void> {};
        if (!deleted)
            co_return Fail(deleted.error());
        auto reload = reloadContactsAsync(generation);
        co_return co_await std::move(reload);
    };
    auto run = RunAsync(std::move(remove));
    co_await std::move(run);
}

} // namespace desktop
