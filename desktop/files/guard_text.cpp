/*
 * Maps failures to the text the file window shows on its status line and builds the failures the
 * window raises. GuardStatus answers only for kinds that GuardHandles accepts. It tests for
 * cancellation, then an "EXISTS" message, then a time-out, before falling back to a general
 * sentence.
 */
#include "desktop/files/guard_text.h"

#include "desktop/shell/ui_text.h"

#include <cerrno>
#include <cstring>

namespace desktop::files {

bool GuardHandles(FailureKind kind)
{
    switch (kind) {
    case FailureKind::InputOutput:
    case FailureKind::AccessDenied:
    case FailureKind::Timeout:
    case FailureKind::Canceled:
    case FailureKind::InvalidData: // text that is not UTF-8
    case FailureKind::Argument:
        return true;
    default:
        return false;
    }
}

std::optional<QString> GuardStatus(const Failure &failure)
{
    if (!GuardHandles(failure.Kind()))
        return std::nullopt;
    if (failure.Kind() == FailureKind::Canceled)
        return UiText::Get(QStringLiteral("Anulowano"));
    // An "EXISTS" message gives the same text for any handled kind.
    if (failure.Message() == "EXISTS")
        return UiText::Get(QStringLiteral("Plik o tej nazwie już istnieje."));
    if (failure.Kind() == FailureKind::Timeout)
        return UiText::Get(QStringLiteral("Komputer nie odpowiedział."));
    // This sentence reads the same in both languages.
    QString text = QStringLiteral("Nie udało się wykonać operacji. ");
    const QString message = QString::fromStdString(failure.Message());
    // Messages shorter than 100 characters are appended to the sentence. Longer ones, such as a
    // 120-character system text, are replaced by a hint to check access.
    if (message.size() < 100)
        return text + message;
    return text + UiText::Get(QStringLiteral("Sprawdź dostęp."));
}

Failure IoFailure(std::string message)
{
    return Failure(FailureKind::InputOutput, std::move(message));
}

Failure TextFailure(const char *polish)
{
    return IoFailure(t(polish).toStdString());
}

Failure CanceledFailure()
{
    return Failure(FailureKind::Canceled, "operation canceled");
}

Failure SystemFailure(int errnoValue)
{
    const FailureKind kind = errnoValue == EACCES || errnoValue == EPERM ? FailureKind::AccessDenied
                                                                         : FailureKind::InputOutput;
    // The errno value is kept in the failure beside the system's text.
    return Failure(kind, std::strerror(errnoValue), errnoValue);
}

} // namespace desktop::files
