/*
 * Tests New, Valid, the JSON encoding and decoding, and Kind, mostly through tables: each
 * ValidTable case changes one field of a known good event, and each Kind case builds an error
 * chain. The fake clock fixes the time that New records.
 */
#include "internal/clientdiag/event.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

namespace clientdiag {
namespace {

Event valid()
{
    Event e;
    // Every field here passes Valid; count keeps its default 1 and the optional fields stay empty,
    // so they are left out of the encoding.
    e.id = "0123456789abcdef0123456789abcdef";
    e.time = 1704067200;
    e.version = "0.4.3";
    e.build = 62;
    e.platform = "linux";
    e.component = "core";
    e.operation = "host-action.pause";
    e.code = "HOST_PAUSED";
    e.kind = "OTHER";
    return e;
}

TEST(Event, NewFillsTheRecord)
{
    base::FakeClock clock;
    const Event a = New("core", "connect", "SESSION_LIMIT", "1.2.3-dev", 62, clock);
    EXPECT_TRUE(Valid(a));
    // The time comes from the fake clock, not the system's.
    EXPECT_EQ(a.time, 1704067200);
    EXPECT_EQ(a.version, "1.2.3-dev");
    EXPECT_EQ(a.platform, "linux");
    EXPECT_EQ(a.kind, "OTHER");
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(a.code, "SESSION_LIMIT");
    EXPECT_TRUE(a.stage.empty() && a.deviceId.empty() && a.exitCode == 0 && a.systemCode == 0);

    // "DENIED" is not a public code and "1.2" has only two parts, so both fall back.
    const Event b = New("core", "connect", "DENIED", "1.2", 62, clock);
    EXPECT_EQ(b.code, "OPERATION_FAILED");
    EXPECT_EQ(b.version, "0.0.0-dev");
    // Two calls draw separate random ids.
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(b.id.size(), 32u);
}

TEST(Event, ValidTable)
{
    struct Case
    {
        const char *name;
        std::function<void(Event &)> change;
        bool valid;
    };
    // Boundary cases sit on both sides of each limit: operations of 64 and 65 characters, build
    // and count at their maximum and one past it, and codes at both ends of the 32-bit range and
    // one beyond.
    const Case cases[] = {
        {"as made", [](Event &) {}, true},
        {"upper-case letter in operation", [](Event &e) { e.operation = "hostAction"; }, false},
        {"operation of 64 characters", [](Event &e) { e.operation = "a" + std::string(63, '-'); },
            true},
        {"operation of 65 characters", [](Event &e) { e.operation = std::string(65, 'a'); }, false},
        {"operation starting with a digit", [](Event &e) { e.operation = "1connect"; }, false},
        {"build 10000000", [](Event &e) { e.build = 10000000; }, true},
        {"build 10000001", [](Event &e) { e.build = 10000001; }, false},
        {"build -1", [](Event &e) { e.build = -1; }, false},
        {"count 0", [](Event &e) { e.count = 0; }, false},
        {"count 1000000", [](Event &e) { e.count = 1000000; }, true},
        {"count 1000001", [](Event &e) { e.count = 1000001; }, false},
        {"exit code 4294967295", [](Event &e) { e.exitCode = 4294967295LL; }, true},
        {"exit code 4294967296", [](Event &e) { e.exitCode = 4294967296LL; }, false},
        {"system code -2147483648", [](Event &e) { e.systemCode = -2147483648LL; }, true},
        {"system code -2147483649", [](Event &e) { e.systemCode = -2147483649LL; }, false},
        {"two platforms", [](Event &e) { e.platform = "windows macos"; }, false},
        {"platform in capitals", [](Event &e) { e.platform = "Linux"; }, false},
        {"windows platform", [](Event &e) { e.platform = "windows"; }, true},
        {"unknown component", [](Event &e) { e.component = "kernel"; }, false},
        {"version unknown", [](Event &e) { e.version = "unknown"; }, false},
        {"version with -DEV", [](Event &e) { e.version = "1.2.3-DEV"; }, false},
        {"version with four parts", [](Event &e) { e.version = "1.2.3.4"; }, false},
        {"version with a wide digit", [](Event &e) { e.version = "\xef\xbc\x91.2.3"; }, false},
        {"version 10.20.30-dev", [](Event &e) { e.version = "10.20.30-dev"; }, true},
        {"code not public", [](Event &e) { e.code = "DENIED"; }, false},
        {"kind in other case", [](Event &e) { e.kind = "Timeout"; }, false},
        {"kind NATIVE_ERROR", [](Event &e) { e.kind = "NATIVE_ERROR"; }, true},
        {"stage known", [](Event &e) { e.stage = "ROLLBACK"; }, true},
        {"stage in lower case", [](Event &e) { e.stage = "prepare"; }, false},
        {"device id of 11 digits", [](Event &e) { e.deviceId = "12345678901"; }, false},
        {"device id of 12 digits", [](Event &e) { e.deviceId = "123456789012"; }, true},
        {"id in capitals", [](Event &e) { e.id = "0123456789ABCDEF0123456789ABCDEF"; }, false},
        {"time 0", [](Event &e) { e.time = 0; }, false},
    };
    for (const auto &c : cases) {
        // Each case starts from a fresh valid event, so a failure can come only from its own
        // change.
        Event e = valid();
        c.change(e);
        // The case name is printed with a failure, since the loop has no scoped trace.
        EXPECT_EQ(Valid(e), c.valid) << c.name;
    }
}

TEST(Event, EncodingKeepsKeyOrderAndLeavesOutEmptyOptionals)
{
    Event e = valid();
    // Empty stage and device id and zero exit and system codes are left out, and count comes last.
    EXPECT_EQ(encodeEvent(e),
        R"({"id":"0123456789abcdef0123456789abcdef","time":1704067200,"version":"0.4.3",)"
        R"("build":62,"platform":"linux","component":"core","operation":"host-action.pause",)"
        R"("code":"HOST_PAUSED","kind":"OTHER","count":1})");
    e.stage = "VERIFY";
    // A negative exit code is not empty and is written; only 0 is left out.
    e.exitCode = -1;
    e.systemCode = 5;
    e.deviceId = "123456789012";
    e.count = 3;
    const std::string full = encodeEvent(e);
    EXPECT_NE(full.find(R"("kind":"OTHER","stage":"VERIFY","exit_code":-1,"system_code":5,)"
                        R"("device_id":"123456789012","count":3})"),
        std::string::npos)
        << full;
    // Decoding the full text gives back an equal event, optional fields included.
    auto back = decodeEvent(full);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, e);
}

TEST(Event, DecodingIsLenientAboutKeysButNotTypes)
{
    // "ID" and "Time" match in any case, 62.0 is read as the integer 62, and the unknown "extra"
    // array is skipped.
    auto mixed = decodeEvent(R"({"ID":"0123456789abcdef0123456789abcdef","Time":1704067200,)"
                             R"("version":"0.4.3","build":62.0,"platform":"linux","extra":[1],)"
                             R"("component":"core","operation":"x","code":"DNS","kind":"DNS",)"
                             R"("count":1})");
    ASSERT_TRUE(mixed) << mixed.error().describe();
    EXPECT_TRUE(Valid(*mixed));
    // A number in a string, or a build with a fraction, is a value of the wrong type and fails the
    // decode.
    EXPECT_FALSE(decodeEvent(R"({"time":"1704067200"})"));
    EXPECT_FALSE(decodeEvent(R"({"build":1.5})"));
    // A record missing most fields still decodes, but its count stays 0, so it fails Valid.
    auto noCount = decodeEvent(R"({"id":"0123456789abcdef0123456789abcdef"})");
    ASSERT_TRUE(noCount);
    EXPECT_FALSE(Valid(*noCount));
}

TEST(Event, KindOfAnError)
{
    using base::Error;
    using base::ErrorKind;
    // Used both on its own and behind a public code, to show that a permission error counts only
    // when it is the error itself or its direct cause.
    const Error denied = Error::fileOperation("open", "/x", EACCES);
    struct Case
    {
        const char *name;
        Error error;
        const char *kind;
    };
    // "certificate inside a cancellation" and "cancellation before name resolution" pin the order
    // of checks; "first network error decides" wraps a timed-out network error in an outer one
    // without a time-out; an HTTP status and a plain error fall through to OTHER.
    const Case cases[] = {
        {"certificate inside a cancellation",
            Error::wrap("x", Error::wrap("y", Error::canceled()), ErrorKind::TlsTrust),
            "TLS_TRUST"},
        {"cancellation before name resolution",
            Error::wrap("x", Error::wrap("lookup", Error::canceled(), ErrorKind::Dns)), "CANCELED"},
        {"name resolution", Error::wrap("x", Error("host not found", ErrorKind::Dns)), "DNS"},
        {"denied file operation", denied, "FILE_ACCESS"},
        {"denied system call", Error::system(EPERM), "FILE_ACCESS"},
        {"denied file operation behind a public code",
            Error::publicFailure("STORAGE_ERROR", denied), "OTHER"},
        {"missing file", Error::fileOperation("open", "/x", ENOENT), "OTHER"},
        {"expired deadline anywhere", Error::wrap("a", Error::wrap("b", Error::deadlineExceeded())),
            "TIMEOUT"},
        {"network time-out", Error::wrap("a", Error::network("timed out", true)), "TIMEOUT"},
        {"first network error decides",
            Error::wrap("reset", Error::network("timed out", true), ErrorKind::Network), "OTHER"},
        {"enrolment status", Error::httpStatus(403, "enrollment HTTP 403"), "OTHER"},
        {"plain", Error("NATIVE_ERROR"), "OTHER"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Kind(c.error), c.kind) << c.name;
}

} // namespace
} // namespace clientdiag
