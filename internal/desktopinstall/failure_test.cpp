/*
 * Tests the failure record: which combinations of code, stage and numbers Valid accepts, the exact
 * encoded text with and without zero numbers, strict types and lenient keys in decoding, and what
 * failureOfInstallerOutput takes from framed output. frame() builds the length-prefixed framing
 * the core reads, so the tests can feed bytes shaped like captured output.
 */
#include "internal/desktopinstall/failure.h"

#include <gtest/gtest.h>

namespace desktopinstall {
namespace {

struct ValidCase
{
    const char *code;
    const char *stage;
    std::int64_t exitCode;
    std::int64_t systemCode;
    bool valid;
};

TEST(Failure, ValidFollowsTheEventRulesAndThePublicCodes)
{
    // Range edges: 4294967295 and -2147483648 pass, and one beyond either fails. Stage and code
    // are matched with case, though decoding ignores the case of keys. An empty stage is valid.
    const ValidCase cases[] = {
        {"INSTALL_UAC_CANCELLED", "UAC", 0, 1223, true},
        {"INSTALL_STAGE_FAILED", "", 0, 0, true},
        {"INSTALL_SERVICE_FAILED", "START", 4294967295, -2147483648LL, true},
        {"INSTALL_STAGE_FAILED", "ROLLBACK", 1, 0, true},
        {"INSTALL_NOT_A_CODE", "UAC", 0, 0, false},
        {"", "UAC", 0, 0, false},
        {"install_uac_cancelled", "UAC", 0, 0, false},
        {"INSTALL_STAGE_FAILED", "BOOT", 0, 0, false},
        {"INSTALL_STAGE_FAILED", "uac", 0, 0, false},
        {"INSTALL_STAGE_FAILED", "VERIFY", 4294967296, 0, false},
        {"INSTALL_STAGE_FAILED", "VERIFY", 0, -2147483649LL, false},
    };
    for (const ValidCase &c : cases) {
        Failure failure = makeFailure(c.code, c.stage);
        failure.exitCode = c.exitCode;
        failure.systemCode = c.systemCode;
        EXPECT_EQ(Valid(failure), c.valid) << c.code << " " << c.stage << " " << c.exitCode;
    }
}

TEST(Failure, EncodingLeavesOutZeroCodesAndRoundTrips)
{
    // The cause "internal" must not appear in the encoding; with both numbers at 0, only code and
    // stage are written.
    Failure failure = makeFailure("INSTALL_RESULT_MISSING", "RESULT", base::Error("internal"));
    EXPECT_EQ(encodeFailure(failure), R"({"code":"INSTALL_RESULT_MISSING","stage":"RESULT"})");
    // Only zero is left out: a negative exit code such as -1 is written.
    failure.exitCode = -1;
    failure.systemCode = 1223;
    EXPECT_EQ(encodeFailureFrame(failure),
        R"({"failure":{"code":"INSTALL_RESULT_MISSING","stage":"RESULT","exit_code":-1,"system_code":1223}})");

    auto decoded = decodeFailure(encodeFailure(failure));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->code, failure.code);
    EXPECT_EQ(decoded->stage, failure.stage);
    EXPECT_EQ(decoded->exitCode, -1);
    EXPECT_EQ(decoded->systemCode, 1223);
    // The error text is the code, not the cause.
    EXPECT_EQ(toError(failure).text(), "INSTALL_RESULT_MISSING");
}

TEST(Failure, DecodingRefusesWrongTypes)
{
    EXPECT_FALSE(decodeFailure(R"({"code":5,"stage":"UAC"})"));
    EXPECT_FALSE(decodeFailure(R"({"code":"INSTALL_UAC_FAILED","exit_code":1.5})"));
    EXPECT_FALSE(decodeFailure(R"(["INSTALL_UAC_FAILED"])"));
    auto lenient = decodeFailure(R"({"CODE":"INSTALL_UAC_FAILED","Stage":"UAC","extra":[1]})");
    ASSERT_TRUE(lenient);
    EXPECT_EQ(lenient->code, "INSTALL_UAC_FAILED");
    EXPECT_EQ(lenient->stage, "UAC");
}

std::string frame(std::string_view body)
{
    // A 4-byte length prefix, least significant byte first: a 10-byte body gives the bytes 10, 0,
    // 0, 0 and then the body.
    const auto size = static_cast<std::uint32_t>(body.size());
    std::string out;
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((size >> (8 * i)) & 0xff);
    return out + std::string(body);
}

TEST(Failure, InstallerOutputGivesOnlyValidRecords)
{
    auto cancelled = failureOfInstallerOutput(
        frame(R"({"failure":{"code":"INSTALL_UAC_CANCELLED","stage":"UAC","system_code":1223}})"));
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->code, "INSTALL_UAC_CANCELLED");
    EXPECT_EQ(cancelled->systemCode, 1223);

    // In order: no output, broken JSON, a code that is not public, a stage not on the list,
    // exit_code as a string, "failure" not an object, and the record under another key.
    const char *refused[] = {
        "",
        "{broken",
        R"({"failure":{"code":"NOT_PUBLIC_AT_ALL","stage":"UAC"}})",
        R"({"failure":{"code":"INSTALL_UAC_FAILED","stage":"ELSEWHERE"}})",
        R"({"failure":{"code":"INSTALL_UAC_FAILED","exit_code":"1"}})",
        R"({"failure":"INSTALL_UAC_FAILED"})",
        R"({"other":{"code":"INSTALL_UAC_FAILED","stage":"UAC"}})",
    };
    for (const char *body : refused)
        EXPECT_FALSE(failureOfInstallerOutput(*body ? frame(body) : std::string())) << body;
    // A frame cut short is no frame.
    const std::string whole = frame(R"({"failure":{"code":"INSTALL_UAC_FAILED","stage":"UAC"}})");
    // Without its last byte, the frame's length prefix claims one byte more than is there.
    EXPECT_FALSE(failureOfInstallerOutput(whole.substr(0, whole.size() - 1)));
}

} // namespace
} // namespace desktopinstall
