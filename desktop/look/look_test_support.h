#pragma once

// The look tests' windows start from: fresh preferences, Polish texts and the light theme with a
// faked system theme, so that no test sees another's theme.

#include "desktop/look/appearance.h"
#include "desktop/shell/desktop_preferences.h"

#include <QApplication>

#include <memory>

namespace desktop::testing {

// The application's own styles in the light theme, on the preferences the test already has.
inline void UseLightLook()
{
    DesktopPreferences::Current().Theme = "light";
    Appearance::Initialize(qobject_cast<QApplication *>(QCoreApplication::instance()),
        std::make_unique<FakeSystemTheme>());
}

inline void StartLightLook()
{
    DesktopPreferences::ResetForTesting();
    Appearance::ResetForTesting();
    DesktopPreferences::Current().Language = "pl";
    UseLightLook();
}

inline void EndLook()
{
    Appearance::ResetForTesting();
    DesktopPreferences::ResetForTesting();
}

} // namespace desktop::testing
