#pragma once

// Reads small system files (/proc, /sys, /etc, the package database) whole. Files under /proc
// report no size, so the content is read to its end, up to a cap.

#include "internal/base/result.h"

#include <cstddef>
#include <string>

namespace devicestats {

// The whole file (links are followed: /etc/os-release usually is one). Errors:
// Error::fileOperation for open and read, "file too large" beyond maxBytes.
base::Result<std::string> ReadTextFile(const std::string &path, std::size_t maxBytes);

} // namespace devicestats
