#include "desktop/shell/ui_text.h"

#include "desktop/shell/desktop_preferences.h"
#include "desktop/shell/ui_text_table.h"
#include "internal/base/crypto.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>

namespace desktop {

namespace {

struct Table
{
    QHash<QString, QString> english;
    QStringList order;

    Table()
    {
        for (std::size_t i = 0; i < kUiTextTableSize; ++i) {
            const QString key = QString::fromUtf8(kUiTextTable[i].polish);
            // A key set again keeps its first place and takes the later text.
            if (!english.contains(key))
                order.push_back(key);
            english.insert(key, QString::fromUtf8(kUiTextTable[i].english));
        }
    }
};

const Table &table()
{
    static const Table t;
    return t;
}

// The effective language as the user-interface thread last read it: 0 before the first read,
// else 'p' or 'e'.
std::atomic<char> g_language {0};

bool onInterfaceThread()
{
    const QCoreApplication *app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

bool english()
{
    if (onInterfaceThread()) {
        const bool en = DesktopPreferences::Current().EffectiveLanguage() == "en";
        g_language.store(en ? 'e' : 'p', std::memory_order_relaxed);
        return en;
    }
    // The preferences belong to the user-interface thread; other threads take its last answer
    // (the texts as written, before it ever answered).
    return g_language.load(std::memory_order_relaxed) == 'e';
}

} // namespace

QString UiText::Get(const QString &text)
{
    if (!english())
        return text;
    const auto &t = table();
    auto it = t.english.constFind(text);
    return it == t.english.constEnd() ? text : *it;
}

QString UiText::Key(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    const std::string hex = base::Sha256Hex(
        std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    return QStringLiteral("Text") + QString::fromLatin1(hex.substr(0, 12).c_str()).toUpper();
}

void UiText::Initialize(ResourceDictionary &resources)
{
    resources.insert(
        QStringLiteral("RemoteDeviceIdLabel"), Get(QStringLiteral("ID zdalnego urządzenia")));
    resources.insert(QStringLiteral("SupportThisComputer"), Get(QStringLiteral("Ten komputer")));
    resources.insert(QStringLiteral("SupportYourId"), Get(QStringLiteral("Twoje ID")));
    resources.insert(QStringLiteral("SupportConnectTo"), Get(QStringLiteral("Połącz z")));
    for (const QString &key : table().order)
        resources.insert(Key(key), Get(key));
}

const QStringList &UiText::Keys()
{
    return table().order;
}

QString UiText::English(const QString &polish)
{
    return table().english.value(polish);
}

} // namespace desktop
