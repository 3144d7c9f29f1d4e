#pragma once

// The arithmetic and texts behind a session's settings: the five image quality limits and the
// bit rate pair each one asks the engine for, the limit as the user reads it, the host's display
// list as an engine event gives it, and the choices of the reconnection time.
//
// Stateless; any thread (the texts read the language through UiText).

#include "internal/base/json.h"

#include <QLocale>
#include <QString>

#include <array>
#include <cstdint>
#include <string>

namespace desktop {

class SessionSettings
{
public:
    using Value = base::json::Value;

    // Highest bit rates in bits per second, in the order of the quality slider.
    static constexpr std::array<std::int64_t, 5> kQualityLevels {
        500000, 1000000, 2000000, 5000000, 15000000};
    static constexpr int kQualityCount = int(kQualityLevels.size());
    static constexpr int kInitialQuality = kQualityCount - 1;

    struct Bitrate
    {
        std::int64_t min = 0;
        std::int64_t max = 0;
        bool operator==(const Bitrate &) const = default;
    };
    // The engine's bounds for a quality index: the level, and half of it but at most 1 Mbit/s
    // below. An index outside the slider is a programming error; it is held to the nearest end.
    static Bitrate BitrateOf(int qualityIndex);
    // "Limit obrazu: 0,5 Mbit/s": megabits with at most one decimal in the locale's form.
    static QString QualityText(int qualityIndex, const QLocale &locale = QLocale());

    struct Displays
    {
        Value list = Value::array();
        // The selected display's index as decimal text.
        std::string active = "0";
    };
    // From a displayListChanged event: the array under "displays", else under "displayList",
    // else none; the active one from "activeDisplayIndex" (0 without one).
    static Displays DisplaysOf(const Value &message);
    // The display's non-empty name, else "Monitor <index + 1>".
    static QString DisplayName(const Value &display, int index);
    // The drop-down's item for a stored active display: 0 when the text is no number.
    static int ActiveDisplayItem(const std::string &active);

    // The reconnection drop-down: "Wyłączone", "1 min", "3 min", "5 min".
    static constexpr std::array<int, 4> kReconnectChoices {0, 1, 3, 5};
    static QString ReconnectChoiceText(int item);
    // The item showing those minutes; any value not offered shows "Wyłączone".
    static int ReconnectItem(int minutes);
    // The minutes of an item; 0 for none.
    static int ReconnectMinutesOf(int item);
};

} // namespace desktop
