// Feeds arbitrary bytes to the diagnostic report check: it must never crash, and whatever it
// accepts has the report's header and size.

#include "internal/diagnosticexport/report.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    // Half the inputs get the header, so the record checks are reached.
    const std::string report = size % 2
        ? std::string(bytes)
        : std::string(diagnosticexport::kReportHeader) + "\n" + std::string(bytes);
    if (diagnosticexport::ValidateReport(report)
        && (report.size() > diagnosticexport::kMaxReportBytes
            || !report.starts_with(diagnosticexport::kReportHeader)))
        std::abort();
    return 0;
}
