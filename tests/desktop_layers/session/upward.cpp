// clang-format off
// Reaches up to the main window.
#include "desktop/files/file_entry.h"
  #  include "desktop/main/main_window.h"
