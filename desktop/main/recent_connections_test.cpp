#include "desktop/main/recent_connections.h"
