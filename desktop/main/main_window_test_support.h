#pragma once

// What the main window's tests share.

#include "desktop/main/main_window.h"

namespace desktop::testing {

// A window without a core, as the packaged start-up check makes it.
inline MainWindow::Options OfflineWindowOptions()
{
    MainWindow::Options o;
    o.normalStartup = false;
    o.server = "http://127.0.0.1:9";
    return o;
}

} // namespace desktop::testing
