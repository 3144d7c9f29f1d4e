#pragma once

// The installer's payload: the application's files that ship beside the installer, checked
// against a manifest whose own SHA-256 is built into the installer and the root helper. Nothing
// of the payload is trusted until every file has passed.
//
// Payload root: the folder above the installer's folder. Manifest: `agent/install-manifest.json`
// under it, a JSON object from payload path ("/" separators) to the lower-case hexadecimal
// SHA-256 of the file. Thread-safe; every call reads the file system afresh.

#include "internal/base/result.h"
#include "internal/desktopinstall/failure.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace desktopinstall {

inline constexpr std::string_view kManifestPath = "agent/install-manifest.json";
// The manifest's place in a staging folder, where "agent/" becomes "build/".
inline constexpr std::string_view kStagedManifestPath = "build/install-manifest.json";
// The installer's list of the top-level files in a staging folder, installed with them.
inline constexpr std::string_view kDesktopManifestPath = "desktop/manifest.json";
// The certificate file of an existing installation in a staging folder.
inline constexpr std::string_view kStagedCertificate = "connection-ca.crt";
// The list of payload paths the service script installs, written into a staging folder by the
// program that checked it and runs the script there (stagePathList), never taken from a user.
inline constexpr std::string_view kStagedPathList = "install-paths";
// The owner the service script installs for, one line "uid:<n>", written into a staging folder
// beside that list and in the same way (stageOwner), never taken from a user.
inline constexpr std::string_view kStagedOwner = "install-owner";
inline constexpr std::size_t kMaxManifestBytes = 65536;
inline constexpr std::size_t kMaxManifestEntries = 128;
inline constexpr std::int64_t kMaxPayloadFileBytes = 104857600; // 100 MiB
inline constexpr std::int64_t kMaxPayloadBytes = 314572800; // 300 MiB
inline constexpr std::string_view kServiceScript = "setup/install-agent-service.sh";
inline constexpr std::string_view kInvokeScript = "setup/invoke-agent-install.sh";

// The paths every payload holds.
inline constexpr std::array<std::string_view, 10> kFixedPaths = {
    "HalcyraRemote",
    "halcyra-core",
    "agent/tovrin-service",
    "agent/tovrin-ui",
    kServiceScript,
    kInvokeScript,
    "engine/brisko_host",
    "engine/brisko_client",
    "engine/brisko_core.so",
    "engine/icudtl.dat",
};

// The engine files whose digests the service script pins.
inline constexpr std::array<std::string_view, 4> kPinnedEngineFiles
    = {"brisko_host", "brisko_client", "brisko_core.so", "icudtl.dat"};

// A payload file's bytes as read and checked. Read from a file, they are the process's own copy
// in a sealed anonymous memory file (no one can change them, and no fresh memory has to be
// cleared for them); given as a string (tests), they are that string. Copies share the bytes.
// Thread-safe to read.
class PayloadBytes
{
public:
    PayloadBytes() = default;
    PayloadBytes(std::string bytes);
    PayloadBytes(const char *bytes);

    std::string_view view() const
    {
        return m_mapped ? m_mapped->view() : std::string_view(m_owned);
    }
    operator std::string_view() const { return view(); }
    std::size_t size() const { return view().size(); }
    bool empty() const { return view().empty(); }
    bool operator==(std::string_view other) const { return view() == other; }

    // The sealed memory file fd (ownership passes here), mapped read-only.
    static base::Result<PayloadBytes> fromSealedFile(int fd, std::size_t size);

private:
    struct Mapping
    {
        void *data = nullptr;
        std::size_t size = 0;
        ~Mapping();
        std::string_view view() const { return {static_cast<const char *>(data), size}; }
    };
    std::string m_owned;
    std::shared_ptr<const Mapping> m_mapped;
};

// Payload path -> the file's bytes, as read and checked.
using PayloadFiles = std::map<std::string, PayloadBytes>;

// A manifest path the payload may hold: a fixed path, a top-level name ending in ".so", or
// "licenses/<name>"; not absolute, free of "\", ":" and control characters (the service script
// reads the paths one a line), and equal to its own cleaned form.
bool allowedPayloadPath(std::string_view path);

// Reads and checks every payload file under root against the manifest whose SHA-256 must be
// pin (64 lower-case hex digits). Errors: "invalid installation manifest", "invalid installation
// path", "invalid installation file" (a link, folder, device or FIFO, or over 100 MiB),
// "installation too large" (over 300 MiB in all), "installation file changed" (digest or size
// differs), "incomplete installation" (a fixed path missing or empty), and those of
// verifyInstallerPins.
base::Result<PayloadFiles> sourceFiles(const std::string &root, std::string_view pin);

// The bytes of the regular file relative (not a link at any element, nor a FIFO or device)
// under root, of at most maxBytes ("file too large" otherwise).
base::Result<std::string> readRegularFile(
    const std::string &root, std::string_view relative, std::int64_t maxBytes);

// Where a payload file lies in a staging folder: "setup/<name>" in scripts/, "agent/<name>" in
// build/, "licenses/<name>" in third_party/, "engine/<name>" as it is, a top-level file in
// desktop/.
std::string stagedPath(std::string_view payloadPath);

// sourceFiles over a staging folder: the manifest at kStagedManifestPath and every file at its
// staged place, with the same checks and errors.
base::Result<PayloadFiles> stagedFiles(const std::string &staging, std::string_view pin);

// The staged place of every path the manifest at kStagedManifestPath under staging lists, once
// the manifest has passed the pin; its files are not read. Errors: "invalid installation
// manifest" and "invalid installation path", as in stagedFiles.
base::Result<std::set<std::string>> stagedManifestPlaces(
    const std::string &staging, std::string_view pin);

// The text of kDesktopManifestPath for files: a JSON object from each top-level file's name to
// its SHA-256 in lower-case hexadecimal.
std::string desktopManifest(const PayloadFiles &files);

// In the service script, each pinned engine file must appear exactly once as
// 'name' [optional "]"] [spaces] = [spaces] '<64 lower-case hex>', and that digest must be the
// SHA-256 of engine/<name>. Error: "installer engine pin mismatch".
base::Status verifyInstallerPins(const PayloadFiles &files);

// A payload check's failure as {"INSTALL_PAYLOAD_INVALID", "PAYLOAD"}, its error the cause.
tl::expected<PayloadFiles, Failure> asPayloadStage(base::Result<PayloadFiles> files);

// The PAYLOAD stage: sourceFiles with its failure as {"INSTALL_PAYLOAD_INVALID", "PAYLOAD"}.
tl::expected<PayloadFiles, Failure> verifyPayload(const std::string &root, std::string_view pin);

// The one line `--verify-payload` prints on success (with its line feed):
// {"files":<entries>,"valid":true,"version":"<version>"}.
std::string verifiedPayloadLine(const PayloadFiles &files, std::string_view version);

} // namespace desktopinstall
