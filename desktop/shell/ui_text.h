#pragma once

// The text table. Every user-visible text is written in Polish in code and layouts; Get turns it
// into English when the effective language is English and the table knows the text exactly.
// Layouts refer to texts through resources named by Key; Initialize publishes one resource per
// table entry plus four named ones.
//
// The table is built once and never changed, so Get may be called from any thread. The language
// it follows is read from the preferences, which belong to the user-interface thread: there Get
// reads them on every call and publishes the answer; on any other thread it takes the language
// the user-interface thread published last (Polish, the texts as written, before the first).
// Without an application object every caller counts as the user-interface thread.

#include <QHash>
#include <QString>
#include <QStringList>

namespace desktop {

using ResourceDictionary = QHash<QString, QString>;

class UiText
{
public:
    // The English text when the effective language is "en" and the table holds text exactly;
    // otherwise text unchanged.
    static QString Get(const QString &text);
    // "Text" and the first 12 upper-case hexadecimal digits of SHA-256 over the UTF-8 bytes.
    static QString Key(const QString &text);
    // Publishes the named resources and one resource per table entry, in table order.
    static void Initialize(ResourceDictionary &resources);

    // The table's Polish keys in their order (each distinct key once) and a look-up that does
    // not depend on the language.
    static const QStringList &Keys();
    static QString English(const QString &polish);
};

// A Polish text written in code (UTF-8), as Get gives it: the short form the windows use.
inline QString t(const char *polish)
{
    return UiText::Get(QString::fromUtf8(polish));
}

} // namespace desktop
