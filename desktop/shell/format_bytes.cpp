/*
 * Formats byte counts and decimals for display in the default QLocale, with no group separators.
 * Sizes pick the largest binary unit the count reaches, and TransferTotals joins two formatted
 * sizes behind translated labels.
 */
#include "desktop/shell/format_bytes.h"

#include "desktop/shell/ui_text.h"

#include <QLocale>

namespace desktop {

QString OneDecimal(double value)
{
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    QString text = locale.toString(value, 'f', 1);
    // Built from the locale's own decimal point and zero digit, so "30,0" is trimmed to "30" as
    // well as "30.0". Values like "29.9" keep their decimal.
    const QString zero = locale.decimalPoint() + locale.zeroDigit();
    if (text.endsWith(zero)) {
        text.chop(zero.size());
    }
    return text;
}

QString FormatBytes(std::int64_t bytes)
{
    constexpr std::int64_t kKilo = 1024;
    constexpr std::int64_t kMega = kKilo * 1024;
    constexpr std::int64_t kGiga = kMega * 1024;
    const auto scaled = [bytes](std::int64_t unit, const char *suffix) {
        return OneDecimal(static_cast<double>(bytes) / static_cast<double>(unit))
            + QLatin1String(suffix);
    };
    // Checked from the largest unit down: 1536 gives "1.5 KB" and 1023 gives "1023 B". Negative
    // counts are always below kKilo, so they stay in bytes.
    if (bytes >= kGiga) {
        return scaled(kGiga, " GB");
    }
    if (bytes >= kMega) {
        return scaled(kMega, " MB");
    }
    if (bytes >= kKilo) {
        return scaled(kKilo, " KB");
    }
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale.toString(static_cast<qlonglong>(bytes)) + QLatin1String(" B");
}

QString TransferTotals(std::int64_t received, std::int64_t sent)
{
    // The labels go through UiText::Get, and the wide spacing between the two halves is written
    // literally.
    return QStringLiteral("↓ ") + UiText::Get(QStringLiteral("Pobrano")) + QStringLiteral(": ")
        + FormatBytes(received) + QStringLiteral("   ↑ ") + UiText::Get(QStringLiteral("Wysłano"))
        + QStringLiteral(": ") + FormatBytes(sent);
}

} // namespace desktop
