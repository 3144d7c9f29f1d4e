#pragma once

// The form check of a diagnostic report before it is posted: a header line and 1 to 800
// sealed records. Nothing is decrypted (the core cannot); a record's form is all it checks.
// Thread-safe.

#include "internal/base/result.h"

#include <string_view>

namespace diagnosticexport {

inline constexpr std::string_view kReportHeader = "HALCYRA-DIAGNOSTICS-2";
inline constexpr std::size_t kMaxReportBytes = 524288;
inline constexpr std::size_t kMaxRecords = 800;
inline constexpr std::size_t kMaxRecordBytes = 65536;

// The support key's identifier that every record must name (a build setting).
std::string_view DiagnosticKeyId();

// Errors (internal texts): "invalid diagnostic report", "invalid record count",
// "invalid record", "invalid encrypted field".
base::Status ValidateReport(std::string_view report);

} // namespace diagnosticexport
