// Changing the saved computers: the edit form and the removal of a computer's menu. Each change
// is sent to the core and followed by a fresh "contacts" list, so the directory shows what the
// core holds; a sign-out while a form is open discards the change.

#include "desktop/main/main_window.h"

#include "desktop/look/dialogs.h"
#include "desktop/shell/ui_text.h"
#include "internal/base/secure_bytes.h"

#include <QLineEdit>
#include <QPointer>

namespace desktop {

namespace {

using base::json::TextOf;
using base::json::Value;

QString t(const char *polish)
{
    return UiText::Get(QString::fromUtf8(polish));
}

QLineEdit *field(const char *name, const QString &text)
{
    auto *box = new QLineEdit(text);
    box->setObjectName(QString::fromLatin1(name));
    return box;
}

} // namespace

// The core's list after a change, unless the account changed meanwhile.
QCoro::Task<Outcome<void>> MainWindow::reloadContactsAsync(std::uint64_t generation)
{
    auto call = m_bridge->CallAsync("contacts");
    auto contacts = co_await std::move(call);
    if (!contacts)
        co_return Fail(contacts.error());
    if (generation != m_generation)
        co_return Outcome<void> {};
    const Value result
        = contacts->is_object() && contacts->contains("result") ? (*contacts)["result"] : Value();
    m_contacts = result.is_object() && result.contains("contacts") && result["contacts"].is_array()
        ? result["contacts"]
        : Value::array();
    RenderContacts();
    co_return Outcome<void> {};
}

QCoro::Task<void> MainWindow::EditContactAsync(Value contact)
{
    const std::uint64_t generation = m_generation;
    const std::string oldId = TextOf(contact, "id");
    QPointer<QLineEdit> name
        = field("AddComputerName", QString::fromStdString(TextOf(contact, "name")));
    QPointer<QLineEdit> id = field("AddComputerId", QString::fromStdString(oldId));
    QPointer<QLineEdit> password = field("AddComputerPassword", QString());
    password->setEchoMode(QLineEdit::Password);
    password->setPlaceholderText(QString::fromLatin1("Bez zmian"));
    QPointer<MainWindow> self(this);
    std::vector<std::pair<QString, QWidget *>> fields;
    fields.emplace_back(t("Nazwa"), name.data());
    fields.emplace_back(t("ID komputera"), id.data());
    fields.emplace_back(t("Hasło (opcjonalnie)"), password.data());
    auto form = FormAsync(t("Edytuj komputer"), std::move(fields), t("Zapisz"));
    const bool confirmed = co_await std::move(form);
    if (!self || !name || !id || !password)
        co_return;
    const std::string newName = name->text().toStdString();
    const std::string newId = NormalizeId(id->text()).toStdString();
    std::string secret = password->text().toStdString();
    password->clear();
    if (!confirmed || generation != m_generation) {
        base::wipe(secret);
        co_return;
    }
    std::function<QCoro::Task<Outcome<void>>()> edit =
        [this, generation, oldId, newId, newName, secret]() mutable -> QCoro::Task<Outcome<void>> {
        auto updateCall = m_bridge->CallAsync(
            "contact-update", Value {{"device", newId}, {"value", oldId}, {"name", newName}});
        auto updated = co_await std::move(updateCall);
        if (!updated) {
            base::wipe(secret);
            co_return Fail(updated.error());
        }
        if (!secret.empty()) {
            Value args {
                {"device", newId}, {"name", newName}, {"password", secret}, {"remember", true}};
            base::wipe(secret);
            auto saveCall = m_bridge->CallAsync("contact-save", std::move(args));
            auto saved = co_await std::move(saveCall);
            if (!saved)
                co_return Fail(saved.error());
        }
        auto reload = reloadContactsAsync(generation);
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
    const std::uint64_t generation = m_generation;
    std::function<QCoro::Task<Outcome<void>>()> remove
        = [this, id, generation]() -> QCoro::Task<Outcome<void>> {
        auto call = m_bridge->CallAsync("contact-delete", Value {{"device", id}});
        auto deleted = co_await std::move(call);
        if (!deleted)
            co_return Fail(deleted.error());
        auto reload = reloadContactsAsync(generation);
        co_return co_await std::move(reload);
    };
    auto run = RunAsync(std::move(remove));
    co_await std::move(run);
}

} // namespace desktop
