/*
 * Checks a native engine bundle against its pinned digests, makes a private folder, copies the
 * bundle into it, blocks the engine's log files there and removes the folder again. A failed copy
 * removes the folder itself. After a good copy the folder stays until RemovePrivateFolder is
 * called.
 */
#include "internal/desktopcore/client_bundle.h"
#include "internal/base/fd_io.h"

#include "internal/base/crypto.h"
#include "internal/base/unique_fd.h"
#include "internal/desktopcore/errors.h"
#include "internal/platform/blocked_files.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace desktopcore {
namespace {

// Streams one file in 256 KiB chunks into a newly created file with the given mode. O_EXCL and
// O_NOFOLLOW make creation fail when the target already exists or is a symbolic link. A failure
// leaves any partial copy for the caller to remove.
base::Status copyFile(const fs::path &from, const fs::path &to, mode_t mode)
{
    base::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid())
        return base::fail(base::Error::fileOperation("open", from.string(), errno));
    base::UniqueFd out(
        ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!out.valid())
        return base::fail(base::Error::fileOperation("create", to.string(), errno));
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const ssize_t n = base::ReadRetrying(in.get(), buffer.data(), buffer.size());
        if (n < 0)
            return base::fail(base::Error::fileOperation("read", from.string(), errno));
        if (n == 0)
            break;
        const int error
            = base::WriteFully(out.get(), std::string_view(buffer.data(), std::size_t(n)));
        if (error != 0)
            return base::fail(base::Error::fileOperation("write", to.string(), error));
    }
    // Closing is checked too, so a write error reported only at close still fails the copy.
    return out.close();
}

} // namespace

base::Status VerifyClient(const std::string &path)
{
    const fs::path executable(path);
    if (executable.filename() != kClientExecutable)
        return base::fail(
            publicFailure("INVALID_NATIVE_CLIENT", base::Error("unexpected client name")));
    const fs::path folder = executable.parent_path();
    // Every pinned file must open and hash to its pin, and the first failure decides the public
    // code.
    for (const PinnedClientFile &file : PinnedClientBundle()) {
        const fs::path member = folder / std::string(file.name);
        base::UniqueFd fd(::open(member.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid())
            return base::fail(publicFailure("NATIVE_BUNDLE_MISSING",
                base::Error::fileOperation("open", member.string(), errno)));
        auto digest = base::Sha256HexOfFile(fd.get(), member.string());
        if (!digest)
            return base::fail(publicFailure("NATIVE_BUNDLE_INVALID", digest.error()));
        if (*digest != file.sha256)
            return base::fail(publicFailure("NATIVE_BUNDLE_INVALID",
                base::Error("native bundle checksum mismatch: " + std::string(file.name))));
    }
    return {};
}

base::Result<std::string> MakePrivateFolder()
{
    std::string base;
    // The first of the two variables that holds an absolute path wins. For example, TMPDIR=tmp is
    // skipped, and with nothing usable the base is /tmp.
    for (const char *variable : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char *value = std::getenv(variable);
        if (value && *value == '/') {
            base = value;
            break;
        }
    }
    if (base.empty())
        base = "/tmp";
    std::string pattern = (fs::path(base) / "halcyra-controller-XXXXXX").string();
    // mkdtemp replaces the six X characters in place and creates the folder with mode 0700.
    if (!::mkdtemp(pattern.data()))
        return base::fail(base::Error::fileOperation("mkdir", pattern, errno));
    return pattern;
}

base::Result<std::string> CopyClientBundle(const std::string &path, const std::string &folder)
{
    const fs::path from = fs::path(path).parent_path();
    const auto bundle = PinnedClientBundle();
    // The executable, then the data file, then the library.
    const PinnedClientFile order[] = {bundle[0], bundle[2], bundle[1]};
    for (const PinnedClientFile &file : order) {
        const std::string name(file.name);
        // Only the executable gets the owner's execute bit.
        const mode_t mode = file.name == kClientExecutable ? 0700 : 0600;
        if (auto s = copyFile(from / name, fs::path(folder) / name, mode); !s) {
            // Removes the whole folder, including files already copied, so the caller must not
            // reuse it.
            RemovePrivateFolder(folder);
            return base::fail(s.error());
        }
    }
    return (fs::path(folder) / std::string(kClientExecutable)).string();
}

base::Result<std::unique_ptr<platform::BlockedFiles>> guardClientLogs(const std::string &folder)
{
    auto guards = platform::BlockedFiles::Block(folder, {"brisko_client.log", "debug.log"});
    if (!guards)
        return base::fail(publicFailure("CANNOT_PROTECT_NATIVE_LOGS", guards.error()));
    return std::move(*guards);
}

void RemovePrivateFolder(const std::string &folder)
{
    std::error_code ec;
    fs::remove_all(folder, ec);
}

} // namespace desktopcore
