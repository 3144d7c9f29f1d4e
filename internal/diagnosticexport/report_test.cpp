// The form check of diagnostic reports: sizes, counts, the record's keys and its fields.

#include "internal/diagnosticexport/report.h"

#include "internal/base/base64.h"
#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <functional>

namespace diagnosticexport {
namespace {

using base::json::Value;

// A record that passes: version 2, the build's key id, and Base64 fields of 384, 12, 1 and 16
// bytes, the sizes fieldOk demands for w, n, d and t.
Value goodRecord()
{
    return {{"v", 2}, {"k", std::string(DiagnosticKeyId())},
        {"w", base::Base64Encode(std::string(384, 'w'))},
        {"n", base::Base64Encode(std::string(12, 'n'))}, {"d", base::Base64Encode("d")},
        {"t", base::Base64Encode(std::string(16, 't'))}};
}

// The record as the application writes it: v, k, w, n, d, t in that order.
std::string line(const Value &record)
{
    std::string out;
    base::json::Writer w(out);
    w.beginObject();
    // Writes the known keys first in this fixed order, skipping any the record lacks, as with a
    // missing t.
    for (const char *key : {"v", "k", "w", "n", "d", "t"}) {
        if (record.contains(key))
            w.field(key, record[key]);
    }
    // Keys other than the six single-letter ones, such as an added x or an upper-case V, follow in
    // the record's own order, so a changed record keeps its extra keys.
    for (const auto &[key, value] : record.items()) {
        if (std::string("vkwndt").find(key) == std::string::npos || key.size() != 1)
            w.field(key, value);
    }
    w.endObject();
    return out;
}

// The header, then the record repeated with a line feed after each; by default a good record.
std::string report(std::size_t records, const std::string &record = line(goodRecord()))
{
    std::string out = "HALCYRA-DIAGNOSTICS-2\n";
    for (std::size_t i = 0; i < records; ++i)
        out += record + "\n";
    return out;
}

// Empty text for a report that passes, otherwise the error's text, so each case compares one
// string.
std::string errorOf(std::string_view text)
{
    auto checked = ValidateReport(text);
    return checked ? std::string() : checked.error().text();
}

TEST(ValidateReportTest, Cases)
{
    const std::string good = line(goodRecord());
    // Builds a one-record report from a good record after change edits it.
    const auto with = [](const std::function<void(Value &)> &change) {
        Value record = goodRecord();
        change(record);
        return report(1, line(record));
    };
    // Pads a report of three records with trailing blanks, which are trimmed, to a size.
    const auto sized = [&](std::size_t size) {
        // Three records stay far below 524288 bytes, so size - text.size() does not wrap.
        std::string text = report(3);
        text.append(size - text.size(), ' ');
        return text;
    };
    struct Case
    {
        const char *name;
        std::string text;
        std::string error;
    };
    // A report of exactly 524288 bytes passes and one byte more fails; 800 records pass and 801
    // fail the count; a line over 65536 bytes, such as one whose d is 50000 bytes and so 66668
    // Base64 characters, fails as a record before its fields are decoded.
    const std::vector<Case> cases = {
        {"one record", report(1), ""},
        {"524288 bytes", sized(524288), ""},
        {"524289 bytes", sized(524289), "invalid diagnostic report"},
        {"no header", good + "\n", "invalid diagnostic report"},
        {"header without its line feed", "HALCYRA-DIAGNOSTICS-2" + good,
            "invalid diagnostic report"},
        {"another header", "HALCYRA-DIAGNOSTICS-1\n" + good + "\n", "invalid diagnostic report"},
        {"header and line feeds only", "HALCYRA-DIAGNOSTICS-2\n\n\n\n", "invalid record"},
        {"header only", "HALCYRA-DIAGNOSTICS-2\n", "invalid record"},
        {"800 records", report(800), ""},
        {"801 records", report(801), "invalid record count"},
        {"a blank line between records", "HALCYRA-DIAGNOSTICS-2\n" + good + "\n\n" + good + "\n",
            "invalid record"},
        {"a trailing carriage return", "HALCYRA-DIAGNOSTICS-2\n" + good + "\r\n" + good + "\r\n",
            ""},
        {"an extra key", with([](Value &r) { r["x"] = 1; }), "invalid record"},
        {"keys of another case", with([](Value &r) {
             r["V"] = 2;
             r.erase("v");
         }),
            ""},
        {"v 1", with([](Value &r) { r["v"] = 1; }), "invalid record"},
        {"v as text", with([](Value &r) { r["v"] = "2"; }), "invalid record"},
        {"another key id", with([](Value &r) { r["k"] = std::string(32, '0'); }), "invalid record"},
        {"two objects on a line", report(1, good + good), "invalid record"},
        {"an array", report(1, "[" + good + "]"), "invalid record"},
        {"a record over 65536 bytes",
            with([](Value &r) { r["d"] = base::Base64Encode(std::string(50000, 'd')); }),
            "invalid record"},
        {"w of 383 bytes",
            with([](Value &r) { r["w"] = base::Base64Encode(std::string(383, 'w')); }),
            "invalid encrypted field"},
        {"n of 13 bytes", with([](Value &r) { r["n"] = base::Base64Encode(std::string(13, 'n')); }),
            "invalid encrypted field"},
        {"empty d", with([](Value &r) { r["d"] = ""; }), "invalid encrypted field"},
        {"t of 15 bytes", with([](Value &r) { r["t"] = base::Base64Encode(std::string(15, 't')); }),
            "invalid encrypted field"},
        {"unpadded Base64", with([](Value &r) {
             // Base64 of 40 bytes ends in two padding characters; dropping them leaves text the
             // decoder refuses.
             std::string d = base::Base64Encode(std::string(40, 'd'));
             while (d.back() == '=')
                 d.pop_back();
             r["d"] = d;
         }),
            "invalid encrypted field"},
        {"missing t", with([](Value &r) { r.erase("t"); }), "invalid encrypted field"},
    };
    // SCOPED_TRACE names the case in the message of any failing expectation.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf(c.text), c.error);
    }
}

// Records are checked in order and the first failure ends the check: five good records then a bad
// n give the field error, and a bad version before that bad n gives the record error instead.
TEST(ValidateReportTest, TheFirstBadFieldDecidesAndEarlierRecordsMustPass)
{
    Value badN = goodRecord();
    // Not Base64, so fieldOk rejects n before its size is looked at.
    badN["n"] = "***";
    const std::string good = line(goodRecord());
    // A bad record after good ones still fails the whole report.
    EXPECT_EQ(errorOf(report(5) + line(badN) + "\n"), "invalid encrypted field");
    Value badV = goodRecord();
    badV["v"] = 3;
    EXPECT_EQ(errorOf(report(5) + line(badV) + "\n" + line(badN) + "\n"), "invalid record");
}

} // namespace
} // namespace diagnosticexport
