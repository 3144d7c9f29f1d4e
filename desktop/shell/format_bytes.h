#pragma once

// Size texts shared by the file window, the device details, the statistics and the session
// information: 1 KB = 1024 bytes, one optional decimal in the current locale ("1.5 KB" or
// "1,5 KB"), whole bytes below 1024 (negative counts too).
//
// Stateless; any thread (reads the default QLocale).

#include <QString>

#include <cstdint>

namespace desktop {

QString FormatBytes(std::int64_t bytes);
// At most one decimal in the current locale, a trailing zero dropped, no group separators:
// "29.9", "30" or "29,9".
QString OneDecimal(double value);
// "↓ Pobrano: 2.1 MB   ↑ Wysłano: 732.4 KB": the bytes a session received and sent.
QString TransferTotals(std::int64_t received, std::int64_t sent);

} // namespace desktop
