// clang-format off
#pragma once

// Reaches up to the file window.
#include <desktop/files/files_window.h>
