/*
 * Maps payload paths to their places in an installation, checks an installation against a payload,
 * and copies one for rollback. verifyInstalledPayload opens the folder once and, for each
 * non-setup payload file, opens its installedPath place, then compares size and SHA-256.
 * snapshotInstallation checks the caller and both paths, makes a private folder, and hands the
 * tree to copyTree. copyTree walks the tree, makes each directory 0700 and sends every other entry
 * through copyUpdateFile under file and byte limits.
 */
#include "internal/desktopinstall/installed.h"

#include "internal/base/crypto.h"
#include "internal/base/unique_fd.h"
#include "internal/desktopinstall/regular_file.h"
#include "internal/winagent/protected_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

namespace desktopinstall {

namespace fs = std::filesystem;

// Only the first element decides: "agent/a" gives "a", "agent/a/b" gives "a/b", "lib.so" gives
// "desktop/lib.so", and "engine/x" or "licenses/x" stay as they are.
std::string installedPath(std::string_view payloadPath)
{
    const std::size_t slash = payloadPath.find('/');
    if (slash == std::string_view::npos)
        return "desktop/" + std::string(payloadPath);
    if (payloadPath.substr(0, slash) == "agent")
        return std::string(payloadPath.substr(slash + 1));
    return std::string(payloadPath);
}

// Only payload files are looked at, so extra files in the folder pass. Every failure has the same
// outer text, with the cause or the installed place wrapped inside.
base::Status verifyInstalledPayload(const PayloadFiles &files, const std::string &folder)
{
    constexpr const char *kMismatch = "installed release payload mismatch";
    base::UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid())
        return base::fail(base::Error::wrap(kMismatch, fileError("open", folder, errno)));
    for (const auto &[path, bytes] : files) {
        if (path.starts_with("setup/"))
            continue;
        const std::string place = installedPath(path);
        auto opened = openRegular(root.get(), place);
        if (!opened)
            return base::fail(base::Error::wrap(kMismatch, opened.error()));
        // The size is compared first, so a file of the wrong length fails without being hashed.
        if (opened->size != static_cast<std::int64_t>(bytes.size()))
            return base::fail(base::Error::wrap(kMismatch, base::Error(place)));
        auto digest = base::Sha256HexOfFile(opened->fd.get(), place);
        if (!digest)
            return base::fail(base::Error::wrap(kMismatch, digest.error()));
        if (*digest != base::Sha256Hex(bytes))
            return base::fail(base::Error::wrap(kMismatch, base::Error(place)));
    }
    return {};
}

base::Status copyUpdateFile(const std::string &source, const std::string &target)
{
    // O_NOFOLLOW refuses a source that is itself a symlink, and O_NONBLOCK stops the open of a
    // FIFO from waiting for a writer. fstat then checks the very descriptor that will be read.
    base::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st
    {
    };
    if (!in.valid() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)
        || st.st_size > kMaxInstalledFileBytes)
        return base::fail("invalid installed file");
    // Owner-only, but a program stays a program: a rolled-back service must still start.
    const mode_t mode = (st.st_mode & S_IXUSR) != 0 ? 0700 : 0600;
    base::UniqueFd out(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.valid())
        return base::fail(fileError("create", target, errno));
    // An existing target keeps its mode through O_TRUNC; owner-only is what it must be.
    if (::fchmod(out.get(), mode) != 0)
        return base::fail(fileError("chmod", target, errno));

    std::array<char, 64 * 1024> buffer;
    // Reading one byte past the size shows a file that grew. With st_size 10 the loop asks for 11,
    // and if 11 arrive, copied is 11, not 10, and the check below fails. A file that shrank ends
    // early on a zero read and fails the same way.
    const std::int64_t limit = st.st_size + 1;
    std::int64_t copied = 0;
    base::Status result;
    while (result && copied < limit) {
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), limit - copied));
        const ssize_t n = ::read(in.get(), buffer.data(), want);
        if (n < 0) {
            if (errno != EINTR)
                result = base::fail(fileError("read", source, errno));
            continue;
        }
        if (n == 0)
            break;
        // write may take only part of the buffer, so the rest is offered again until all n bytes
        // are out or an error other than EINTR stops it.
        for (ssize_t done = 0; result && done < n;) {
            const ssize_t w
                = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno != EINTR)
                result = base::fail(fileError("write", target, errno));
            else if (w > 0)
                done += w;
        }
        copied += n;
    }
    if (result && copied != st.st_size)
        result = base::fail("installed file changed");
    // Both descriptors are closed even after a failed copy. The copy's error comes first, then the
    // target's close, then the source's. A failed copy leaves target as far as it was written.
    auto closedOut = out.close();
    auto closedIn = in.close();
    if (!result)
        return result;
    if (!closedOut)
        return closedOut;
    return closedIn;
}

namespace {

// Directories come before their contents, so each mkdir finds its parent already made.
// symlink_status keeps a link from counting as a directory, and copyUpdateFile's O_NOFOLLOW open
// then rejects it.
base::Status copyTree(const std::string &folder, const std::string &snapshot)
{
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
    if (ec)
        return base::fail(fileError("open", folder, ec.value()));
    std::size_t count = 0;
    std::int64_t total = 0;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path entry = it->path();
        if (auto st = winagent::protectedPath(entry.string(), false); !st)
            return st;
        const fs::path target = snapshot / entry.lexically_relative(folder);
        const fs::file_status status = it->symlink_status(ec);
        if (ec)
            return base::fail(fileError("stat", entry.string(), ec.value()));
        if (fs::is_directory(status)) {
            if (::mkdir(target.c_str(), 0700) != 0)
                return base::fail(fileError("create", target.string(), errno));
            continue;
        }
        // Both limits are checked before the copy, so the entry that crosses one is never written.
        // With 256 allowed, the 257th non-directory entry fails here.
        count += 1;
        total += static_cast<std::int64_t>(it->file_size(ec));
        if (count > kMaxSnapshotFiles || total > kMaxSnapshotBytes)
            return base::fail("installation snapshot too large");
        if (auto st = copyUpdateFile(entry.string(), target.string()); !st)
            return st;
    }
    // An error set by the last increment is reported here.
    if (ec)
        return base::fail(fileError("read", folder, ec.value()));
    return {};
}

} // namespace

base::Result<std::string> snapshotInstallation(
    const platform::Identity &process, const std::string &folder, const std::string &parent)
{
    // The identity and both path checks come before anything is created, so these refusals leave
    // nothing under parent.
    if (!process.isSystem())
        return base::fail("SYSTEM required");
    if (auto st = winagent::protectedPath(folder, false); !st)
        return base::fail(st.error());
    if (auto st = winagent::protectedPath(parent, true); !st)
        return base::fail(st.error());
    auto made = makePrivateFolder(parent, "update-rollback-");
    if (!made)
        return base::fail(made.error());
    const std::string &snapshot = *made;
    // A partly written snapshot is removed. An error from that removal is ignored, so the copy's
    // own error is the one returned.
    if (auto copied = copyTree(folder, snapshot); !copied) {
        std::error_code ignored;
        fs::remove_all(snapshot, ignored);
        return base::fail(copied.error());
    }
    return snapshot;
}

} // namespace desktopinstall
