/*
 * Runs IsDeviceId over a table of named inputs, each marked with whether it must pass: exact
 * length, all zeros, wrong lengths, separators, signs, letters, an embedded NUL and a non-ASCII
 * digit.
 */
#include "internal/base/device_id.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(DeviceId, TwelveDecimalDigitsAndNothingElse)
{
    struct Case
    {
        const char *name;
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"twelve digits", "123456789012", true},
        {"all zeros", "000000000000", true},
        {"empty", "", false},
        {"eleven digits", "12345678901", false},
        {"thirteen digits", "1234567890123", false},
        {"grouped with spaces", "1234 5678 9012", false},
        {"leading space", " 23456789012", false},
        {"a letter", "12345678901a", false},
        {"a sign", "+23456789012", false},
        {"a NUL", std::string("12345678901\0", 12), false},
        {"full-width digit", "12345678901\xef\xbc\x91", false},
    };
    for (const Case &c : cases) {
        // SCOPED_TRACE adds the case name to any failure from the check below, so a single loop
        // still shows which input failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsDeviceId(c.text), c.valid);
    }
}

} // namespace
} // namespace base
