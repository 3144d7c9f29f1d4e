#include "desktop/main/main_window.h"
