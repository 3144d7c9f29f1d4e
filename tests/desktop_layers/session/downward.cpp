// clang-format off
// Includes its own folder and the ones below: allowed.
#include "desktop/session/remote_window.h"
#include "desktop/files/files_window.h"
#include "desktop/shell/failure.h"
#include <QWidget>
