/*
 * Static helpers behind the session settings: they turn a quality index into the engine's bit-rate
 * pair and its display text, read the display list out of an engine message, and translate between
 * drop-down items and reconnection minutes. They keep no state.
 */
#include "desktop/session/session_settings.h"

#include "desktop/shell/ui_text.h"

#include <QtGlobal>

#include <algorithm>
#include <cmath>

namespace desktop {

SessionSettings::Bitrate SessionSettings::BitrateOf(int qualityIndex)
{
    // The assertion only catches bad indexes in debug builds; in release, the clamp holds the
    // index to 0 to 4.
    Q_ASSERT(qualityIndex >= 0 && qualityIndex < kQualityCount);
    const std::int64_t max
        = kQualityLevels[std::size_t(std::clamp(qualityIndex, 0, kQualityCount - 1))];
    // Index 0 gives max 500000 and min 250000; index 4 gives max 15000000 with min capped at
    // 1000000.
    return Bitrate {std::min<std::int64_t>(max / 2, 1000000), max};
}

QString SessionSettings::QualityText(int qualityIndex, const QLocale &locale)
{
    // tenths is the maximum in units of 0.1 Mbit/s: 500000 gives 5, shown as "0,5" in a Polish
    // locale, and 2000000 gives 20, shown as a whole "2" without a decimal.
    const std::int64_t tenths = BitrateOf(qualityIndex).max / 100000;
    const QString megabits = tenths % 10 == 0 ? locale.toString(qlonglong(tenths / 10))
                                              : locale.toString(double(tenths) / 10.0, 'f', 1);
    // The table has no English entry: the text reads the same in both languages.
    return UiText::Get(QStringLiteral("Limit obrazu")) + QStringLiteral(": ") + megabits
        + QStringLiteral(" Mbit/s");
}

SessionSettings::Displays SessionSettings::DisplaysOf(const Value &message)
{
    Displays out;
    if (!message.is_object())
        return out;
    // "displays" is tried first; "displayList" is used only when the first key is missing or is
    // not an array.
    for (const char *key : {"displays", "displayList"}) {
        auto it = message.find(key);
        if (it != message.end() && it->is_array()) {
            out.list = *it;
            break;
        }
    }
    auto index = message.find("activeDisplayIndex");
    if (index != message.end() && index->is_number()) {
        const double value = index->get<double>();
        // Only a whole number names a display; anything else counts as missing.
        if (std::trunc(value) == value && std::abs(value) < 1e15)
            out.active = std::to_string(std::int64_t(value));
    }
    return out;
}

QString SessionSettings::DisplayName(const Value &display, int index)
{
    if (display.is_object()) {
        auto name = display.find("name");
        if (name != display.end() && name->is_string() && !name->get<std::string>().empty())
            return QString::fromStdString(name->get<std::string>());
    }
    // Not translated.
    return QStringLiteral("Monitor ") + QString::number(index + 1);
}

int SessionSettings::ActiveDisplayItem(const std::string &active)
{
    bool ok = false;
    const int item = QString::fromStdString(active).toInt(&ok);
    // "2" gives 2 and text that is not a number gives 0.
    return ok ? item : 0;
}

QString SessionSettings::ReconnectChoiceText(int item)
{
    const int minutes = ReconnectMinutesOf(item);
    // "Wyłączone" has no English entry and the minutes are not translated.
    return minutes == 0 ? UiText::Get(QStringLiteral("Wyłączone"))
                        : QString::number(minutes) + QStringLiteral(" min");
}

int SessionSettings::ReconnectItem(int minutes)
{
    const auto it = std::find(kReconnectChoices.begin(), kReconnectChoices.end(), minutes);
    // 3 minutes gives item 2; an unlisted value such as 2 gives item 0.
    return it == kReconnectChoices.end() ? 0 : int(it - kReconnectChoices.begin());
}

int SessionSettings::ReconnectMinutesOf(int item)
{
    // An item outside 0 to 3 reads as 0 minutes.
    return item >= 0 && item < int(kReconnectChoices.size()) ? kReconnectChoices[std::size_t(item)]
                                                             : 0;
}

} // namespace desktop
