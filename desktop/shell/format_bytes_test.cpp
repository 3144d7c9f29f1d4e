/*
 * Checks desktop::FormatBytes against a table of sizes, each formatted once under a US English
 * default locale and once under a Polish one, so both the power-of-1024 unit choice and the
 * locale's decimal separator are pinned.
 */
#include "desktop/shell/format_bytes.h"

#include <gtest/gtest.h>

#include <QLocale>

#include <cstdint>

namespace {

// Sets the process-wide default QLocale for its own lifetime and, when it ends, resets it to the C
// locale rather than to the earlier default.
class LocaleScope
{
public:
    explicit LocaleScope(const QLocale &locale) { QLocale::setDefault(locale); }
    ~LocaleScope() { QLocale::setDefault(QLocale::c()); }
};

struct SizeCase
{
    std::int64_t bytes;
    const char *point;
    const char *comma;
};

TEST(FormatBytesTest, UnitsAndDecimalsFollowTheLocale)
{
    // 1536 is 1.5 × 1024, so it is the only row whose two columns differ: a point for English, a
    // comma for Polish.
    const SizeCase cases[] = {
        {0, "0 B", "0 B"},
        {-5, "-5 B", "-5 B"},
        {1023, "1023 B", "1023 B"},
        {1024, "1 KB", "1 KB"},
        {1536, "1.5 KB", "1,5 KB"},
        // Rounds up into the next whole number of the same unit, never to the next unit.
        {1048575, "1024 KB", "1024 KB"},
        {1048576, "1 MB", "1 MB"},
        {1073741824, "1 GB", "1 GB"},
        // 2^31 + 1 and a count past 1000 GB: no group separator.
        {2147483649LL, "2 GB", "2 GB"},
        {1536LL * 1073741824LL, "1536 GB", "1536 GB"},
    };
    for (const auto &c : cases) {
        {
            LocaleScope scope(QLocale(QLocale::English, QLocale::UnitedStates));
            EXPECT_EQ(desktop::FormatBytes(c.bytes).toStdString(), c.point) << c.bytes;
        }
        {
            LocaleScope scope(QLocale(QLocale::Polish, QLocale::Poland));
            EXPECT_EQ(desktop::FormatBytes(c.bytes).toStdString(), c.comma) << c.bytes;
        }
    }
}

} // namespace
