#pragma once

// How a device ID is shown wherever it appears (the main window's cards and directory, the
// session's information): twelve digits in groups of four.
//
// Stateless; any thread.

#include <QString>

namespace desktop {

// "1234 5678 9012" for twelve digits (spaces in the input ignored); any other text unchanged.
QString FormatId(const QString &id);

} // namespace desktop
