/*
 * Makes the root helper's private copy of a user's staging folder, then checks that copy.
 * copyStaging opens both folders without following links and copies the staged manifest first. It
 * takes the allowed places from that copy, checked against the pin, then walks the source once,
 * copying only listed regular files and one level of listed folders. A shared CopyBudget counts
 * files and bytes along the way. All file work is relative to descriptors of folders already
 * opened with O_NOFOLLOW, so a link swapped in later is not followed. verifyStaging checks the
 * finished copy again.
 */
#include "internal/desktopinstall/helper_staging.h"

#include "internal/base/unique_fd.h"
#include "internal/desktopinstall/regular_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

namespace desktopinstall {

namespace {

// Counts every file copied in one copyStaging call, the manifest included, against kMaxStagedFiles
// and kMaxStagedBytes.
struct CopyBudget
{
    std::size_t files = 0;
    std::int64_t bytes = 0;
};

// The names in the folder fd, without "." and "..".
base::Result<std::vector<std::string>> listFolder(int fd, std::string_view path)
{
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // handed over and the caller's fd stays open.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return base::fail(fileError("open", path, errno));
    DIR *dir = ::fdopendir(own);
    if (!dir) {
        const int error = errno;
        ::close(own);
        return base::fail(fileError("open", path, error));
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, so errno is cleared before each call;
    // a nonzero errno after the loop means the listing failed.
    errno = 0;
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
        errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0)
        return base::fail(fileError("read", path, error));
    return names;
}

base::Status writeAll(int fd, std::string_view bytes, std::string_view path)
{
    while (!bytes.empty()) {
        // write may take only part of the buffer, for example 6 of 10 bytes, leaving 4 for the
        // next turn; EINTR is retried without consuming anything.
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return base::fail(fileError("write", path, errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

base::Status copyFile(int sourceDir, int targetDir, const std::string &name, std::string_view path,
    CopyBudget &budget)
{
    auto opened = openRegular(sourceDir, name);
    if (!opened)
        return base::fail(base::Error::wrap("invalid staged file", opened.error()));
    // The single-file cap is checked before the file is counted.
    if (opened->size > kMaxPayloadFileBytes)
        return base::fail(base::Error::wrap("invalid staged file", base::Error(std::string(path))));
    // The budget is charged from the opened size before anything is read, so going over the total
    // fails without reading the file.
    budget.files += 1;
    budget.bytes += opened->size;
    if (budget.files > kMaxStagedFiles || budget.bytes > kMaxStagedBytes)
        return base::fail("staging too large");
    auto bytes = readUpTo(opened->fd.get(), opened->size, path);
    if (!bytes)
        return base::fail(bytes.error());
    // The read is capped at the opened size, so a shorter result means the file shrank after it
    // was opened.
    if (static_cast<std::int64_t>(bytes->size()) != opened->size)
        return base::fail(base::Error::wrap("staged file changed", base::Error(std::string(path))));
    // O_EXCL never overwrites an existing name in the target, O_NOFOLLOW never writes through a
    // link, and the file is only readable by its owner.
    base::UniqueFd out(::openat(
        targetDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid())
        return base::fail(fileError("create", path, errno));
    if (auto st = writeAll(out.get(), *bytes, path); !st)
        return st;
    // The data is synced before the copy counts as done. Returning close()'s status keeps a close
    // error from being lost.
    if (::fsync(out.get()) != 0)
        return base::fail(fileError("sync", path, errno));
    return out.close();
}

// A folder of source's, opened without following a link, and its new namesake in target (0700).
struct FolderPair
{
    base::UniqueFd from;
    base::UniqueFd to;
};

base::Result<FolderPair> openFolderPair(
    int sourceDir, int targetDir, const std::string &name, std::string_view path)
{
    FolderPair pair;
    pair.from = base::UniqueFd(
        ::openat(sourceDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!pair.from.valid())
        return base::fail(fileError("open", path, errno));
    // The target is this process's own new folder: a namesake there can only be one it made.
    if (::mkdirat(targetDir, name.c_str(), 0700) != 0 && errno != EEXIST)
        return base::fail(fileError("create", path, errno));
    pair.to = base::UniqueFd(
        ::openat(targetDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!pair.to.valid())
        return base::fail(fileError("open", path, errno));
    return pair;
}

// What the copy takes besides the staged manifest, which it copied first: the places the
// manifest lists and the named extras.
struct Wanted
{
    std::set<std::string> places;

    // file() is an exact lookup. folder() is true when some listed place lies under "name/":
    // lower_bound finds the first place not less than that prefix. With places {"bin/a"},
    // folder("bin") finds "bin/a" and is true. folder("bi") looks up "bi/", which sorts before
    // "bin/a" since '/' < 'n'; the place found does not start with "bi/", so it is false.
    bool file(const std::string &path) const { return places.contains(path); }
    bool folder(const std::string &name) const
    {
        const std::string prefix = name + "/";
        auto next = places.lower_bound(prefix);
        return next != places.end() && next->starts_with(prefix);
    }
};

// depth 0: the staging folder itself, whose folders are copied too; depth 1: files only. The kind
// of each entry is checked before whether it is wanted, so a link or FIFO is named as such.
base::Status copyFolder(int sourceDir, int targetDir, const std::string &prefix, int depth,
    const Wanted &wanted, CopyBudget &budget)
{
    // The staging root has an empty prefix, so "." names it in errors.
    auto names = listFolder(sourceDir, prefix.empty() ? "." : prefix);
    if (!names)
        return base::fail(names.error());
    for (const std::string &name : *names) {
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        struct stat st
        {
        };
        // AT_SYMLINK_NOFOLLOW reports a link as a link, so it is refused below rather than
        // followed.
        if (::fstatat(sourceDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return base::fail(fileError("stat", path, errno));
        if (S_ISREG(st.st_mode)) {
            // The manifest was already copied by copyManifest; copying it again would fail on
            // O_EXCL.
            if (path == kStagedManifestPath)
                continue;
            if (!wanted.file(path))
                return base::fail(base::Error::wrap("unlisted staged file", base::Error(path)));
            if (auto copied = copyFile(sourceDir, targetDir, name, path, budget); !copied)
                return copied;
            continue;
        }
        // Anything neither a regular file nor a folder, and any folder at depth 1, is refused
        // here, before the wanted check.
        if (!S_ISDIR(st.st_mode) || depth > 0)
            return base::fail(base::Error::wrap("invalid staged file", base::Error(path)));
        if (!wanted.folder(path))
            return base::fail(base::Error::wrap("unlisted staged file", base::Error(path)));
        auto folders = openFolderPair(sourceDir, targetDir, name, path);
        if (!folders)
            return base::fail(folders.error());
        if (auto copied
            = copyFolder(folders->from.get(), folders->to.get(), path, depth + 1, wanted, budget);
            !copied)
            return copied;
    }
    return {};
}

// The staged manifest alone, from source's build folder into target's.
base::Status copyManifest(int sourceDir, int targetDir, CopyBudget &budget)
{
    const std::string manifest(kStagedManifestPath);
    // The manifest path is split at its first slash into the build folder and the file name within
    // it.
    const std::size_t slash = manifest.find('/');
    auto folders = openFolderPair(sourceDir, targetDir, manifest.substr(0, slash), manifest);
    if (!folders)
        return base::fail(folders.error());
    return copyFile(
        folders->from.get(), folders->to.get(), manifest.substr(slash + 1), manifest, budget);
}

} // namespace

base::Result<std::string> makePrivateStaging(const std::string &parent)
{
    return makePrivateFolder(parent, "halcyra-install-");
}

tl::expected<void, Failure> copyStaging(
    const std::string &source, const std::string &target, std::string_view pin)
{
    const auto copyFailed
        = [](base::Error error) { return tl::unexpected(stageFailure("COPY", std::move(error))); };
    base::UniqueFd from(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!from.valid())
        return copyFailed(fileError("open", source, errno));
    base::UniqueFd to(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!to.valid())
        return copyFailed(fileError("open", target, errno));
    CopyBudget budget;
    // Only this process's own copy of the manifest, once it has passed the pin, says what else
    // the copy may take: the user can change their folder while it is read.
    if (auto copied = copyManifest(from.get(), to.get(), budget); !copied)
        return copyFailed(copied.error());
    // Places come from the target copy, which only this process writes, never from the user's
    // folder.
    auto places = stagedManifestPlaces(target, pin);
    if (!places)
        return tl::unexpected(makeFailure(kPayloadInvalid, "PAYLOAD", places.error()));
    Wanted wanted {std::move(*places)};
    // Names are added to wanted without being required: the walk visits only entries that exist,
    // so an absent one is simply not copied.
    wanted.places.insert(std::string(kDesktopManifestPath));
    wanted.places.insert(std::string(kStagedCertificate));
    if (auto copied = copyFolder(from.get(), to.get(), std::string(), 0, wanted, budget); !copied)
        return copyFailed(copied.error());
    return {};
}

tl::expected<PayloadFiles, Failure> verifyStaging(const std::string &copy, std::string_view pin)
{
    auto files = stagedFiles(copy, pin);
    if (files) {
        // The installer's list of the desktop files is installed with them: it must be theirs.
        auto listed = readRegularFile(copy, kDesktopManifestPath, kMaxManifestBytes);
        // The listed file must equal desktopManifest(files) byte for byte. A read failure counts
        // as a change too, and the error replaces files, so asPayloadStage reports it at the
        // PAYLOAD stage.
        if (!listed || *listed != desktopManifest(*files))
            files = base::fail(base::Error::wrap(
                "installation file changed", base::Error(std::string(kDesktopManifestPath))));
    }
    return asPayloadStage(std::move(files));
}

} // namespace desktopinstall
