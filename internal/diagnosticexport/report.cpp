/*
 * Checks a diagnostic report's shape without decrypting it: the header line, then the trimmed rest
 * split on line feeds into at most 800 record lines. Each line must parse as one JSON object with
 * version 2 and the build's key id, and its four sealed fields must decode from Base64 to fixed or
 * minimum sizes. The first failing check decides the error text.
 */
#include "internal/diagnosticexport/report.h"

#include "internal/base/base64.h"
#include "internal/base/json.h"

#include "diagnostic_key_id.h"

#include <vector>

namespace diagnosticexport {

namespace {

// Strips the same six white-space bytes as isspace in the C locale from both ends; trimming the
// body means a trailing line feed adds no empty record.
std::string_view trimSpace(std::string_view text)
{
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

struct Envelope
{
    // Stays 0 unless the reader sets it, so a record without v fails the version check.
    std::int64_t v = 0;
    std::string k, w, n, d, t;
};

bool readRecord(base::json::Document &doc, std::string_view line, Envelope &out)
{
    if (line.size() > kMaxRecordBytes)
        return false;
    // One object, then nothing but white space: a second object on the line fails.
    auto end = base::json::ParseLeadingObject(doc, line);
    if (!end || !base::json::OnlySpaceFrom(line, *end))
        return false;
    base::json::RecordReader r;
    r.strict()
        .field("v", out.v)
        .field("k", out.k)
        .field("w", out.w)
        .field("n", out.n)
        .field("d", out.d)
        .field("t", out.t);
    return r.read(doc.root()) && out.v == 2 && out.k == DiagnosticKeyId();
}

// With exact nonzero the decoded size must equal it; with exact 0 it must be at least atLeast, as
// for d, which needs one byte.
bool fieldOk(std::string_view text, std::size_t exact, std::size_t atLeast = 0)
{
    auto bytes = base::Base64Decode(text);
    if (!bytes)
        return false;
    return exact ? bytes->size() == exact : bytes->size() >= atLeast;
}

} // namespace

std::string_view DiagnosticKeyId()
{
    return HALCYRA_DIAGNOSTIC_KEY_ID;
}

base::Status ValidateReport(std::string_view report)
{
    const std::string header = std::string(kReportHeader) + "\n";
    if (report.size() > kMaxReportBytes || !report.starts_with(header))
        return base::fail("invalid diagnostic report");
    const std::string_view rest = trimSpace(report.substr(header.size()));
    std::vector<std::string_view> lines;
    std::size_t from = 0;
    for (;;) {
        const auto lf = rest.find('\n', from);
        lines.push_back(rest.substr(from, lf == std::string_view::npos ? rest.npos : lf - from));
        // Stops at the 801st line, so an oversized report is not split any further.
        if (lf == std::string_view::npos || lines.size() > kMaxRecords)
            break;
        from = lf + 1;
    }
    if (lines.empty() || lines.size() > kMaxRecords)
        return base::fail("invalid record count");
    base::json::Document doc;
    for (std::string_view line : lines) {
        Envelope record;
        if (!readRecord(doc, line, record))
            return base::fail("invalid record");
        if (!fieldOk(record.w, 384) || !fieldOk(record.n, 12) || !fieldOk(record.d, 0, 1)
            || !fieldOk(record.t, 16))
            return base::fail("invalid encrypted field");
    }
    return {};
}

} // namespace diagnosticexport
