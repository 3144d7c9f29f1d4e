/*
 * Tests for the payload checks, built on the fixture's Payload tree. Each test fills in a valid
 * set of files, optionally changes it before write() (so the manifest and pin include the change),
 * writes it, optionally changes the tree afterwards (so the pinned manifest no longer matches),
 * and then calls sourceFiles, stagedFiles or verifyPayload. The PayloadRefusal suite runs every
 * bad case through both sourceFiles, for the error text, and verifyPayload, for the failure code
 * and stage. StagedPaths and AllowedPaths call the pure path functions directly.
 */
#include "internal/desktopinstall/payload.h"

#include "internal/desktopinstall/payload_fixture.h"
#include "tests/support/read_file.h"

#include "internal/base/crypto.h"
#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

namespace desktopinstall {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

TEST(Payload, ValidPayloadReadsEveryFile)
{
    Payload payload;
    payload.write();
    auto files = sourceFiles(payload.root, payload.pin);
    ASSERT_TRUE(files) << files.error().describe();
    EXPECT_EQ(*files, payload.files);
    EXPECT_EQ(verifiedPayloadLine(*files, "0.4.3"),
        "{\"files\":12,\"valid\":true,\"version\":\"0.4.3\"}\n");
}

// The bytes handed back are the ones checked: writing into the file afterwards, in place, does not
// reach them.
TEST(Payload, AFileChangedAfterTheCheckLeavesTheCheckedBytes)
{
    Payload payload;
    payload.write();
    auto files = sourceFiles(payload.root, payload.pin);
    ASSERT_TRUE(files) << files.error().describe();
    // Copied from the fixture's own map before the file on disk is overwritten, so the comparison
    // below does not depend on what was read.
    const std::string original(payload.files.at("HalcyraRemote").view());
    {
        // Opened for reading and writing without truncation, so the same file is rewritten in
        // place at the same size rather than replaced by a new one.
        std::fstream same(
            payload.path("HalcyraRemote"), std::ios::in | std::ios::out | std::ios::binary);
        same << std::string(original.size(), 'X');
    }
    // Proves the overwrite reached the disk; otherwise the next check would pass trivially.
    ASSERT_NE(testsupport::ReadWholeFile(payload.path("HalcyraRemote")), original);
    EXPECT_EQ(files->at("HalcyraRemote"), original);
    EXPECT_TRUE(verifyInstallerPins(*files));
}

TEST(Payload, PinsMayUseTheBracketAndSpacesForm)
{
    Payload payload;
    // The heredoc command differs from the fixture's, so only the pin lines themselves matter to
    // verifyInstallerPins.
    std::string script = "cat <<'PINS'\n";
    for (std::string_view name : kPinnedEngineFiles) {
        script += "['" + std::string(name) + "']  =  '"
            + base::Sha256Hex(payload.files.at("engine/" + std::string(name))) + "'\n";
    }
    payload.script = script + "PINS\n";
    payload.write();
    EXPECT_TRUE(sourceFiles(payload.root, payload.pin));
}

TEST(Payload, StagingFolderIsCheckedAtTheStagedPlaces)
{
    Payload payload;
    payload.staged = true;
    payload.write();
    auto files = stagedFiles(payload.root, payload.pin);
    ASSERT_TRUE(files) << files.error().describe();
    EXPECT_EQ(*files, payload.files);
    // The staging folder has its manifest under build/, not agent/, so the unstaged reader must
    // refuse it.
    EXPECT_FALSE(sourceFiles(payload.root, payload.pin));

    // scripts/invoke-agent-install.sh is the staged place of kInvokeScript; new bytes there no
    // longer match the pinned digest.
    payload.writeFile("scripts/invoke-agent-install.sh", "changed");
    auto changed = stagedFiles(payload.root, payload.pin);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().text(), "installation file changed");
}

TEST(Payload, StagedPaths)
{
    EXPECT_EQ(stagedPath("HalcyraRemote"), "desktop/HalcyraRemote");
    EXPECT_EQ(stagedPath("libx.so"), "desktop/libx.so");
    EXPECT_EQ(stagedPath("agent/tovrin-service"), "build/tovrin-service");
    EXPECT_EQ(stagedPath("setup/install-agent-service.sh"), "scripts/install-agent-service.sh");
    EXPECT_EQ(stagedPath("engine/icudtl.dat"), "engine/icudtl.dat");
    EXPECT_EQ(stagedPath("licenses/COPYING"), "third_party/COPYING");
}

// Replaces the first occurrence only. A missing `from` fails the test and returns the text
// unchanged, so a case cannot silently test nothing.
std::string replaced(std::string text, std::string_view from, std::string_view to)
{
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// One way a payload must be refused, with the exact error text sourceFiles must give.
struct RefusedCase
{
    const char *name;
    // Runs before write(), so its changes are listed in the manifest and covered by the pin.
    std::function<void(Payload &)> before; // changes the files before writing
    // Runs after write(), so the pinned manifest describes the tree as it was before.
    std::function<void(Payload &)> after; // changes the tree after writing
    const char *error;
};

class PayloadRefusal : public testing::TestWithParam<RefusedCase>
{
};

TEST_P(PayloadRefusal, IsInvalidPayloadAtPayloadStage)
{
    const RefusedCase &c = GetParam();
    Payload payload;
    if (c.before)
        c.before(payload);
    payload.write();
    if (c.after)
        c.after(payload);

    auto files = sourceFiles(payload.root, payload.pin);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().text(), c.error) << files.error().describe();

    auto staged = verifyPayload(payload.root, payload.pin);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().code, "INSTALL_PAYLOAD_INVALID");
    EXPECT_EQ(staged.error().stage, "PAYLOAD");
    // The failure must also pass the Failure validity check, not just carry the right code and
    // stage.
    EXPECT_TRUE(Valid(staged.error()));
}

// Well-formed, lower-case, 64 hex digits, yet the digest of none of the fixture's files.
const std::string kSomeDigest(64, 'a');

INSTANTIATE_TEST_SUITE_P(Cases, PayloadRefusal,
    testing::Values(RefusedCase {"PinMismatch", nullptr,
                        [](Payload &p) { p.pin = base::Sha256Hex("another manifest"); },
                        "invalid installation manifest"},
        RefusedCase {"Manifest65537Bytes",
            [](Payload &p) {
                std::string text
                    = "{\"HalcyraRemote\":\"" + base::Sha256Hex(p.files["HalcyraRemote"]) + "\"}";
                // 65537 is one byte over kMaxManifestBytes; trailing spaces keep the JSON valid,
                // so only the size is at fault.
                text.resize(65537, ' ');
                p.manifestText = text;
            },
            nullptr, "invalid installation manifest"},
        RefusedCase {"Manifest129Entries",
            [](Payload &p) {
                // Starts from 12 entries and adds 117. write() only overwrites the service
                // script's existing entry, so the manifest has 129 entries, one over
                // kMaxManifestEntries.
                for (int i = 0; p.files.size() < 129; ++i)
                    p.files["licenses/extra-" + std::to_string(i)] = "x";
            },
            nullptr, "invalid installation manifest"},
        RefusedCase {"NonStringValue",
            [](Payload &p) { p.manifestText = R"({"HalcyraRemote":12})"; }, nullptr,
            "invalid installation manifest"},
        RefusedCase {"NotAnObject", [](Payload &p) { p.manifestText = R"(["HalcyraRemote"])"; },
            nullptr, "invalid installation manifest"},
        RefusedCase {"ManifestIsALink", nullptr,
            [](Payload &p) {
                // The link points at the real manifest, so its bytes still match the pin and only
                // the link itself can cause the refusal.
                fs::rename(p.path(kManifestPath), p.path("elsewhere.json"));
                fs::create_symlink(p.path("elsewhere.json"), p.path(kManifestPath));
            },
            "invalid installation manifest"},
        RefusedCase {"PathOutsideTheSet", [](Payload &p) { p.files["docs/readme"] = "x"; }, nullptr,
            "invalid installation path"},
        RefusedCase {"NestedLicense", [](Payload &p) { p.files["licenses/a/b"] = "x"; }, nullptr,
            "invalid installation path"},
        RefusedCase {"Backslash",
            [](Payload &p) { p.extraEntries["engine\\brisko_host"] = kSomeDigest; }, nullptr,
            "invalid installation path"},
        RefusedCase {"Colon", [](Payload &p) { p.files["C:stand-in.so"] = "x"; }, nullptr,
            "invalid installation path"},
        RefusedCase {"NewlineInAName",
            [](Payload &p) { p.files["licenses/NOTICE\nTOVRIN.txt"] = "x"; }, nullptr,
            "invalid installation path"},
        RefusedCase {"DotSlash",
            [](Payload &p) { p.extraEntries["./HalcyraRemote"] = kSomeDigest; }, nullptr,
            "invalid installation path"},
        RefusedCase {"DotDot",
            [](Payload &p) { p.extraEntries["licenses/../HalcyraRemote"] = kSomeDigest; }, nullptr,
            "invalid installation path"},
        RefusedCase {"Absolute", [](Payload &p) { p.extraEntries["/etc/passwd.so"] = kSomeDigest; },
            nullptr, "invalid installation path"},
        RefusedCase {"Link", nullptr,
            [](Payload &p) {
                // The link is the last element of the path.
                const std::string license = p.path("licenses/LICENSE-engine.txt");
                fs::rename(license, p.path("license-copy"));
                fs::create_symlink(p.path("license-copy"), license);
            },
            "invalid installation file"},
        RefusedCase {"LinkedFolder", nullptr,
            [](Payload &p) {
                // Here the link is a folder element, and the file it reaches is itself regular.
                fs::rename(p.path("licenses"), p.path("licenses-real"));
                fs::create_directory_symlink(p.path("licenses-real"), p.path("licenses"));
            },
            "invalid installation file"},
        RefusedCase {"Folder",
            [](Payload &p) { p.extraEntries["licenses/folder"] = base::Sha256Hex(""); },
            [](Payload &p) { fs::create_directories(p.path("licenses/folder")); },
            "invalid installation file"},
        RefusedCase {"Fifo",
            [](Payload &p) { p.extraEntries["licenses/fifo"] = base::Sha256Hex(""); },
            [](Payload &p) { ASSERT_EQ(::mkfifo(p.path("licenses/fifo").c_str(), 0600), 0); },
            "invalid installation file"},
        RefusedCase {"ListedButMissing",
            [](Payload &p) { p.extraEntries["licenses/absent"] = kSomeDigest; }, nullptr,
            "invalid installation file"},
        RefusedCase {"FileOf104857601Bytes",
            [](Payload &p) { p.extraEntries["huge.so"] = kSomeDigest; },
            [](Payload &p) { sparseFile(p.path("huge.so"), 100 * kMiB + 1); },
            "invalid installation file"},
        RefusedCase {"Over300MiBInAll",
            [](Payload &p) {
                // Each file is within its own limit and unchanged; the third of 100 MiB crosses
                // the total.
                static const std::string zeros = base::Sha256Hex(std::string(100 * kMiB, '\0'));
                // 3 × 104857600 equals kMaxPayloadBytes (314572800) exactly; the 12 small fixture
                // files push the total over.
                for (const char *name : {"x1.so", "x2.so", "x3.so"})
                    p.extraEntries[name] = zeros;
            },
            [](Payload &p) {
                for (const char *name : {"x1.so", "x2.so", "x3.so"})
                    sparseFile(p.path(name), 100 * kMiB);
            },
            "installation too large"},
        RefusedCase {"ChangedByte", nullptr,
            [](Payload &p) { p.writeFile("HalcyraRemote", "bytes of HalcyraRemotE"); },
            "installation file changed"},
        RefusedCase {"GrownFile", nullptr,
            [](Payload &p) { p.writeFile("engine/icudtl.dat", "bytes of engine/icudtl.dat+"); },
            "installation file changed"},
        RefusedCase {"MissingFixedPath", [](Payload &p) { p.files.erase("agent/tovrin-ui"); },
            nullptr, "incomplete installation"},
        RefusedCase {"EmptyFixedPath", [](Payload &p) { p.files["halcyra-core"] = ""; }, nullptr,
            "incomplete installation"},
        RefusedCase {"ScriptPinMissing",
            [](Payload &p) {
                // The script is placed into files before the manifest is built, so manifest and
                // pin still match and only the pin lines are wrong.
                std::string script = serviceScript(p.files);
                const std::size_t at = script.find("'icudtl.dat'");
                // Removes icudtl.dat's line through its line feed, leaving the other three pins
                // intact.
                p.script = script.erase(at, script.find('\n', at) + 1 - at);
            },
            nullptr, "installer engine pin mismatch"},
        RefusedCase {"ScriptPinDoubled",
            [](Payload &p) {
                const std::string line
                    = "'brisko_host'='" + base::Sha256Hex(p.files["engine/brisko_host"]) + "'\n";
                // The doubled line carries the correct digest; the refusal comes from the
                // exactly-once rule.
                p.script = replaced(serviceScript(p.files), line, line + line);
            },
            nullptr, "installer engine pin mismatch"},
        RefusedCase {"ScriptPinWrong",
            [](Payload &p) {
                // The pin is well-formed but is not the SHA-256 of engine/brisko_core.so.
                p.script = replaced(serviceScript(p.files),
                    base::Sha256Hex(p.files["engine/brisko_core.so"]), kSomeDigest);
            },
            nullptr, "installer engine pin mismatch"},
        RefusedCase {"ScriptPinUpperCase",
            [](Payload &p) {
                const std::string digest = base::Sha256Hex(p.files["engine/brisko_client"]);
                std::string upper = digest;
                for (char &c : upper)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                // Same digest value in upper case; only lower-case hex is accepted.
                p.script = replaced(serviceScript(p.files), digest, upper);
            },
            nullptr, "installer engine pin mismatch"}),
    [](const testing::TestParamInfo<RefusedCase> &info) { return std::string(info.param.name); });

TEST(Payload, AllowedPaths)
{
    for (std::string_view path : kFixedPaths)
        EXPECT_TRUE(allowedPayloadPath(path)) << path;
    // Commas, spaces and non-ASCII UTF-8 bytes are allowed in names; a ".so" name under licenses/
    // is accepted as a license file.
    for (std::string_view path : {"libssl-stand-in.so", "licenses/COPYING", "licenses/a.so",
             "licenses/NOTICE,2.txt", "a,b.so", "licenses/a b", "licenses/\xc3\xa9"})
        EXPECT_TRUE(allowedPayloadPath(path)) << path;
    // Refused for an empty name, for being outside the allowed set (a ".so" below top level, other
    // agent/, engine/ or setup/ names, ".dll"), for a missing or trailing name part, for an
    // uncleaned form, for being absolute, or for a backslash or colon.
    for (std::string_view path : {"", "agent/halcyra-install", "engine/other", "lib/x.so",
             "licenses", "licenses/", "licenses//x", "x.so/", "HalcyraRemote/", "setup/other.sh",
             "/HalcyraRemote", "./x.so", "licenses/./x", "a\\b.so", "c:x.so", "x.dll"})
        EXPECT_FALSE(allowedPayloadPath(path)) << path;
    // The service script reads the paths one a line: no control character in a name.
    for (std::string_view path : {"licenses/a\nb", "licenses/a\n", "a\r.so", "licenses/\tx",
             "licenses/x\x7f", "licenses/x\x1b[0m"})
        EXPECT_FALSE(allowedPayloadPath(path)) << testing::PrintToString(std::string(path));
    // The explicit length of 11 keeps the NUL inside the view; built from a plain C string, the
    // view would end at the NUL.
    EXPECT_FALSE(allowedPayloadPath(std::string_view("licenses/a\0b", 11)));
}

} // namespace
} // namespace desktopinstall
