#pragma once

// The TLS trust of the agent service's connections: TLS 1.2 or newer, and either the system's
// roots or exactly the certificates of a configured PEM file. Testing builds put the testing
// roots file (HALCYRA_TEST_TLS_ROOTS) in place of the system's roots.

#include "internal/base/result.h"

#include <QSslConfiguration>

#include <string>

namespace agent {

// Errors: the file's read error, "CA file contains no valid PEM certificates".
base::Result<QSslConfiguration> ClientTLS(const std::string &certificateFile);

} // namespace agent
