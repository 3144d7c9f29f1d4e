/*
 * Reads a release payload from a source tree or a staging folder and checks it against a JSON
 * manifest whose SHA-256 is pinned. readPayload opens the folder once, reads and pins the
 * manifest, then handles each manifest path in turn. It opens the file at placeOf(path) through
 * that folder, copies it into a sealed memory file while hashing, and compares size and digest
 * under per-file and total limits. The result must hold every fixed path non-empty and pass
 * checkInstallerPins, where the service script names exactly one digest per pinned engine file.
 * Callers keep the sealed copies, so later changes on disk do not reach them.
 */
#include "internal/desktopinstall/payload.h"

#include "internal/desktopinstall/regular_file.h"

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/unique_fd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <vector>

namespace desktopinstall {

namespace {

// A relative path with "/" separators that cleaning would leave as it is: no empty, "." or ".."
// element, no leading or trailing "/".
bool cleanRelative(std::string_view path)
{
    if (path.empty() || path.front() == '/')
        return false;
    for (std::string_view part : splitPath(path)) {
        if (part.empty() || part == "." || part == "..")
            return false;
    }
    return true;
}

// The manifest's entries, path to digest, once the manifest has matched the pin and every path
// is one a payload may hold.
base::Result<std::map<std::string, std::string>> readManifest(
    int rootFd, std::string_view manifestPath, std::string_view pin)
{
    constexpr const char *kInvalid = "invalid installation manifest";
    auto opened = openRegular(rootFd, manifestPath);
    if (!opened)
        return base::fail(base::Error::wrap(kInvalid, opened.error()));
    // The size is checked before reading and the text's length again after, so a manifest that
    // grows between fstat and read is still refused.
    if (opened->size > static_cast<std::int64_t>(kMaxManifestBytes))
        return base::fail(kInvalid);
    auto text = readUpTo(opened->fd.get(), kMaxManifestBytes, manifestPath);
    if (!text)
        return base::fail(base::Error::wrap(kInvalid, text.error()));
    if (text->size() > kMaxManifestBytes)
        return base::fail(kInvalid);
    // The pin is the SHA-256 hex of the exact bytes and is compared before parsing, so the parser
    // only ever sees pinned text.
    if (!base::ConstantTimeEqual(base::Sha256Hex(*text), pin))
        return base::fail(base::Error::wrap(kInvalid, base::Error("manifest pin mismatch")));

    base::json::Document doc;
    if (auto st = doc.parse(*text); !st)
        return base::fail(base::Error::wrap(kInvalid, st.error()));
    simdjson::dom::object object;
    // The root must be an object and each value a string; any other shape is invalid.
    if (doc.root().get(object) != simdjson::SUCCESS)
        return base::fail(kInvalid);
    std::map<std::string, std::string> entries;
    for (auto field : object) {
        std::string_view digest;
        if (field.value.get(digest) != simdjson::SUCCESS)
            return base::fail(kInvalid);
        // A key given twice keeps its last value.
        entries[std::string(field.key)] = std::string(digest);
    }
    // The count is taken after duplicate keys have collapsed. Every path must pass
    // allowedPayloadPath before any entry is returned.
    if (entries.size() > kMaxManifestEntries)
        return base::fail(kInvalid);
    for (const auto &entry : entries) {
        if (!allowedPayloadPath(entry.first))
            return base::fail(
                base::Error::wrap("invalid installation path", base::Error(entry.first)));
    }
    return entries;
}

// The file's bytes copied by the kernel into a new memory file (up to one byte more than size, so
// that a file that grew shows), sealed, mapped, and fed to hash in kReadPiece pieces. The copy is
// what gets hashed and kept: a change to the file after this has no effect on either.
base::Result<PayloadBytes> copySealed(
    int fd, std::int64_t size, std::string_view path, base::Sha256Stream &hash)
{
    base::UniqueFd copy(::memfd_create("payload", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!copy.valid())
        return base::fail(base::Error::system(errno, "memfd_create"));
    // want is one byte past the size. For size 10, sendfile may copy 11, and checkDigest then sees
    // 11 against 10 and refuses the file as changed.
    const std::size_t want = static_cast<std::size_t>(size) + 1;
    std::size_t got = 0;
    while (got < want) {
        // With a null offset, sendfile reads from fd's current offset and advances it, so each
        // round continues where the last one stopped. A zero return means end of file.
        const ssize_t n = ::sendfile(copy.get(), fd, nullptr, want - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return base::fail(fileError("read", path, errno));
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    // After these seals the memory file can change neither size nor content, and no further seals
    // can be set, so the mapping made from it holds exactly what is hashed.
    if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL)
        != 0)
        return base::fail(base::Error::system(errno, "seal"));
    // release hands the descriptor to fromSealedFile, which owns it from then on.
    auto bytes = PayloadBytes::fromSealedFile(copy.release(), got);
    if (!bytes)
        return bytes;
    const std::string_view view = bytes->view();
    for (std::size_t at = 0; at < view.size(); at += kReadPiece)
        hash.update(view.substr(at, kReadPiece));
    return bytes;
}

base::Status checkDigest(const PayloadBytes &bytes, std::int64_t size, std::string_view digest,
    std::string_view expected)
{
    // A size other than the fstat size, including one byte more from a grown file, fails exactly
    // like a wrong digest.
    if (static_cast<std::int64_t>(bytes.size()) != size
        || !base::ConstantTimeEqual(digest, expected))
        return base::fail("installation file changed");
    return {};
}

bool isLowerHex(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
        [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The digest of every well-formed pin of name in the script: 'name' ]? spaces = spaces '<hex>'.
std::vector<std::string_view> pinsOf(std::string_view script, std::string_view name)
{
    // The search resumes one past each match. A match not followed by an optional ], "=" and a
    // quoted 64-character lowercase hex digest is skipped rather than failing.
    const std::string needle = "'" + std::string(name) + "'";
    std::vector<std::string_view> found;
    for (std::size_t at = script.find(needle); at != std::string_view::npos;
         at = script.find(needle, at + 1)) {
        std::size_t p = at + needle.size();
        auto skipSpaces = [&] {
            while (p < script.size() && script[p] == ' ')
                ++p;
        };
        if (p < script.size() && script[p] == ']')
            ++p;
        skipSpaces();
        if (p >= script.size() || script[p] != '=')
            continue;
        ++p;
        skipSpaces();
        // p is the opening quote and p + 65 the closing one, so p + 66 characters must exist
        // before either is read.
        if (p + 66 > script.size() || script[p] != '\'' || script[p + 65] != '\'')
            continue;
        const std::string_view digest = script.substr(p + 1, 64);
        if (isLowerHex(digest))
            found.push_back(digest);
    }
    return found;
}

} // namespace

PayloadBytes::PayloadBytes(std::string bytes)
    : m_owned(std::move(bytes))
{ }

PayloadBytes::PayloadBytes(const char *bytes)
    : m_owned(bytes)
{ }

// Unmaps only a mapping that was actually made.
PayloadBytes::Mapping::~Mapping()
{
    if (data)
        ::munmap(data, size);
}

base::Result<PayloadBytes> PayloadBytes::fromSealedFile(int fd, std::size_t size)
{
    // Owning fd from the start closes it on every return. A size of 0 gives empty bytes without
    // calling mmap, which refuses a zero length.
    base::UniqueFd file(fd);
    PayloadBytes bytes;
    if (size == 0)
        return bytes;
    // Mapped at once: the pages exist already, and one call maps them all.
    void *data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, file.get(), 0);
    if (data == MAP_FAILED)
        return base::fail(base::Error::system(errno, "mmap"));
    auto mapping = std::make_shared<Mapping>();
    mapping->data = data;
    mapping->size = size;
    // The shared mapping stays valid after the descriptor is closed on return.
    bytes.m_mapped = std::move(mapping);
    return bytes;
}

bool allowedPayloadPath(std::string_view path)
{
    // Backslashes, colons and control bytes (below 0x20, or 0x7f) are refused before the clean
    // check. After it, "libx.so" passes as a top-level .so and "licenses/COPYING" as one name
    // under licenses/. "licenses/a/b" and paths in any other folder fail unless listed in
    // kFixedPaths.
    const auto control = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    };
    if (path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos
        || std::any_of(path.begin(), path.end(), control) || !cleanRelative(path))
        return false;
    if (std::find(kFixedPaths.begin(), kFixedPaths.end(), path) != kFixedPaths.end())
        return true;
    const std::size_t slash = path.find('/');
    if (slash == std::string_view::npos)
        return path.ends_with(".so");
    return path.substr(0, slash) == "licenses"
        && path.find('/', slash + 1) == std::string_view::npos;
}

base::Result<std::string> readRegularFile(
    const std::string &root, std::string_view relative, std::int64_t maxBytes)
{
    base::UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd.valid())
        return base::fail(fileError("open", root, errno));
    auto opened = openRegular(rootFd.get(), relative);
    if (!opened)
        return base::fail(opened.error());
    // The same two-step size check as the manifest: the fstat size first, then the bytes actually
    // read.
    if (opened->size > maxBytes)
        return base::fail("file too large");
    auto bytes = readUpTo(opened->fd.get(), maxBytes, relative);
    if (bytes && static_cast<std::int64_t>(bytes->size()) > maxBytes)
        return base::fail("file too large");
    return bytes;
}

// Only the first element is renamed, and rest keeps its leading "/": "setup/x" becomes
// "scripts/x", "agent/x" becomes "build/x", "licenses/x" becomes "third_party/x", and a bare name
// goes under desktop/. Unlike installedPath, agent files keep a folder here.
std::string stagedPath(std::string_view payloadPath)
{
    const std::size_t slash = payloadPath.find('/');
    if (slash == std::string_view::npos)
        return "desktop/" + std::string(payloadPath);
    const std::string_view folder = payloadPath.substr(0, slash);
    const std::string_view rest = payloadPath.substr(slash);
    if (folder == "setup")
        return "scripts" + std::string(rest);
    if (folder == "agent")
        return "build" + std::string(rest);
    if (folder == "licenses")
        return "third_party" + std::string(rest);
    return std::string(payloadPath);
}

namespace {

// verifyInstallerPins, with each engine file's digest from digestOf(path, bytes).
base::Status checkInstallerPins(const PayloadFiles &files,
    const std::function<std::string(const std::string &, const PayloadBytes &)> &digestOf)
{
    constexpr const char *kMismatch = "installer engine pin mismatch";
    auto script = files.find(std::string(kServiceScript));
    if (script == files.end())
        return base::fail(kMismatch);
    // Each pinned name needs exactly one well-formed pin in the script, an engine/ file in the
    // payload, and an equal digest. A missing script fails before any of these.
    for (std::string_view name : kPinnedEngineFiles) {
        const std::vector<std::string_view> pins = pinsOf(script->second.view(), name);
        auto engine = files.find("engine/" + std::string(name));
        if (pins.size() != 1 || engine == files.end()
            || pins.front() != digestOf(engine->first, engine->second))
            return base::fail(base::Error::wrap(kMismatch, base::Error(std::string(name))));
    }
    return {};
}

// Keeps the folder's descriptor open beside the entries, so the files they name are opened through
// the same directory the manifest came from.
struct OpenedManifest
{
    base::UniqueFd root;
    std::map<std::string, std::string> entries;
};

// The folder root, open for reading its files, and the checked entries of its manifest.
base::Result<OpenedManifest> openManifest(
    const std::string &root, std::string_view manifestPath, std::string_view pin)
{
    OpenedManifest opened;
    opened.root = base::UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.root.valid())
        return base::fail(
            base::Error::wrap("invalid installation manifest", fileError("open", root, errno)));
    auto entries = readManifest(opened.root.get(), manifestPath, pin);
    if (!entries)
        return base::fail(entries.error());
    opened.entries = std::move(*entries);
    return opened;
}

// Every manifest file read from placeOf(path) under root; the checks of sourceFiles.
base::Result<PayloadFiles> readPayload(const std::string &root, std::string_view manifestPath,
    std::string (*placeOf)(std::string_view), std::string_view pin)
{
    auto opened = openManifest(root, manifestPath, pin);
    if (!opened)
        return base::fail(opened.error());
    const int rootFd = opened->root.get();
    const std::map<std::string, std::string> &manifest = opened->entries;

    PayloadFiles files;
    std::int64_t total = 0;
    // Paths come in the map's sorted order. The total is checked before copying, so the file that
    // pushes it over kMaxPayloadBytes is never read.
    for (const auto &[path, digest] : manifest) {
        const std::string place = placeOf(path);
        auto file = openRegular(rootFd, place);
        if (!file)
            return base::fail(base::Error::wrap("invalid installation file", file.error()));
        if (file->size > kMaxPayloadFileBytes)
            return base::fail(base::Error::wrap("invalid installation file", base::Error(path)));
        total += file->size;
        if (total > kMaxPayloadBytes)
            return base::fail("installation too large");
        base::Sha256Stream hash;
        auto bytes = copySealed(file->fd.get(), file->size, place, hash);
        if (!bytes)
            return base::fail(base::Error::wrap("invalid installation file", bytes.error()));
        // The error keeps checkDigest's text and adds the payload path, not the staged place.
        if (auto st = checkDigest(*bytes, file->size, hash.finishHex(), digest); !st)
            return base::fail(base::Error::wrap(st.error().text(), base::Error(path)));
        files.emplace(path, std::move(*bytes));
    }
    // Every fixed path must have been listed and be non-empty. A manifest that omits one fails
    // here, after all listed files were read.
    for (std::string_view fixed : kFixedPaths) {
        auto it = files.find(std::string(fixed));
        if (it == files.end() || it->second.empty())
            return base::fail(
                base::Error::wrap("incomplete installation", base::Error(std::string(fixed))));
    }
    // Each file's bytes have just matched its manifest digest: no need to hash them again.
    auto manifestDigest
        = [&](const std::string &path, const PayloadBytes &) { return manifest.at(path); };
    if (auto st = checkInstallerPins(files, manifestDigest); !st)
        return base::fail(st.error());
    return files;
}

// Used for a source tree, which holds each file at its payload path.
std::string samePath(std::string_view path)
{
    return std::string(path);
}

} // namespace

base::Result<PayloadFiles> sourceFiles(const std::string &root, std::string_view pin)
{
    return readPayload(root, kManifestPath, samePath, pin);
}

base::Result<PayloadFiles> stagedFiles(const std::string &staging, std::string_view pin)
{
    return readPayload(staging, kStagedManifestPath, stagedPath, pin);
}

base::Result<std::set<std::string>> stagedManifestPlaces(
    const std::string &staging, std::string_view pin)
{
    // Reads and checks only the manifest, not the files. The set keeps each staged place once.
    auto opened = openManifest(staging, kStagedManifestPath, pin);
    if (!opened)
        return base::fail(opened.error());
    std::set<std::string> places;
    for (const auto &entry : opened->entries)
        places.insert(stagedPath(entry.first));
    return places;
}

std::string desktopManifest(const PayloadFiles &files)
{
    std::string out;
    base::json::Writer w(out);
    w.beginObject();
    for (const auto &[path, bytes] : files) {
        // Lists only top-level paths, the ones installedPath puts under desktop/, each with the
        // SHA-256 of its bytes, in the map's sorted order.
        if (path.find('/') == std::string::npos)
            w.field(path, base::Sha256Hex(bytes));
    }
    w.endObject();
    return out;
}

base::Status verifyInstallerPins(const PayloadFiles &files)
{
    // Unlike readPayload, which reuses manifest digests, this hashes each engine file's bytes.
    return checkInstallerPins(files,
        [](const std::string &, const PayloadBytes &bytes) { return base::Sha256Hex(bytes); });
}

tl::expected<PayloadFiles, Failure> asPayloadStage(base::Result<PayloadFiles> files)
{
    // Any error becomes a Failure with kPayloadInvalid and "PAYLOAD", keeping the error inside it.
    if (!files)
        return tl::unexpected(makeFailure(kPayloadInvalid, "PAYLOAD", files.error()));
    return std::move(*files);
}

tl::expected<PayloadFiles, Failure> verifyPayload(const std::string &root, std::string_view pin)
{
    return asPayloadStage(sourceFiles(root, pin));
}

// One JSON object ended by a newline, with the file count, valid true and the version, written in
// that order.
std::string verifiedPayloadLine(const PayloadFiles &files, std::string_view version)
{
    std::string out;
    base::json::Writer w(out);
    w.beginObject();
    w.field("files", files.size());
    w.field("valid", true);
    w.field("version", version);
    w.endObject();
    out += '\n';
    return out;
}

} // namespace desktopinstall
