#pragma once

// The failure of a core command: the public error code the core answered with and the command
// that failed. It turns the code into the user's text and the notice bar's "label: text".
// Created only by the core bridge; immutable.

#include <QString>

#include <string>

namespace desktop {

class CoreException
{
public:
    CoreException(std::string code, std::string command);

    // The public error code (for example "PASSWORD_REQUIRED").
    const std::string &Message() const { return m_code; }
    const std::string &Code() const { return m_code; }
    const std::string &Command() const { return m_command; }

    // The user text for the code, in the current language where the text is translated.
    QString PublicMessage() const;
    // The command's label, ": " and PublicMessage().
    QString OperationMessage() const;

    static QString PublicMessageFor(const std::string &code);
    static QString OperationLabelFor(const std::string &command);

private:
    std::string m_code;
    std::string m_command;
};

} // namespace desktop
