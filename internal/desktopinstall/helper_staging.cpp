#include "internal/desktopinstall/helper_staging.h"

#include "internal/base/unique_fd.h"
#include "internal/desktopinstall/regular_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace desktopinstall {

namespace {

struct CopyBudget
{
    std::size_t files = 0;
    std::int64_t bytes = 0;
};

// The names in the folder fd, without "." and "..".
base::Result<std::vector<std::string>> listFolder(int fd, std::string_view path)
{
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
    if (opened->size > kMaxPayloadFileBytes)
        return base::fail(base::Error::wrap("invalid staged file", base::Error(std::string(path))));
    budget.files += 1;
    budget.bytes += opened->size;
    if (budget.files > kMaxStagedFiles || budget.bytes > kMaxStagedBytes)
        return base::fail("staging too large");
    auto bytes = readUpTo(opened->fd.get(), opened->size, path);
    if (!bytes)
        return base::fail(bytes.error());
    if (static_cast<std::int64_t>(bytes->size()) != opened->size)
        return base::fail(base::Error::wrap("staged file changed", base::Error(std::string(path))));
    base::UniqueFd out(::openat(
        targetDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid())
        return base::fail(fileError("create", path, errno));
    if (auto st = writeAll(out.get(), *bytes, path); !st)
        return st;
    if (::fsync(out.get()) != 0)
        return base::fail(fileError("sync", path, errno));
    return out.close();
}

// depth 0: the staging folder itself, whose folders are copied too; depth 1: files only.
base::Status copyFolder(
    int sourceDir, int targetDir, const std::string &prefix, int depth, CopyBudget &budget)
{
    auto names = listFolder(sourceDir, prefix.empty() ? "." : prefix);
    if (!names)
        return base::fail(names.error());
    for (const std::string &name : *names) {
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        struct stat st
        {
        };
        if (::fstatat(sourceDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return base::fail(fileError("stat", path, errno));
        if (S_ISREG(st.st_mode)) {
            if (auto copied = copyFile(sourceDir, targetDir, name, path, budget); !copied)
                return copied;
            continue;
        }
        if (!S_ISDIR(st.st_mode) || depth > 0)
            return base::fail(base::Error::wrap("invalid staged file", base::Error(path)));
        base::UniqueFd from(
            ::openat(sourceDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!from.valid())
            return base::fail(fileError("open", path, errno));
        if (::mkdirat(targetDir, name.c_str(), 0700) != 0)
            return base::fail(fileError("create", path, errno));
        base::UniqueFd to(
            ::openat(targetDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!to.valid())
            return base::fail(fileError("open", path, errno));
        if (auto copied = copyFolder(from.get(), to.get(), path, depth + 1, budget); !copied)
            return copied;
    }
    return {};
}

} // namespace

base::Result<std::string> makePrivateStaging(const std::string &parent)
{
    return makePrivateFolder(parent, "halcyra-install-");
}

base::Status copyStaging(const std::string &source, const std::string &target)
{
    base::UniqueFd from(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!from.valid())
        return base::fail(fileError("open", source, errno));
    base::UniqueFd to(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!to.valid())
        return base::fail(fileError("open", target, errno));
    CopyBudget budget;
    return copyFolder(from.get(), to.get(), std::string(), 0, budget);
}

tl::expected<PayloadFiles, Failure> verifyStaging(const std::string &copy, std::string_view pin)
{
    return asPayloadStage(stagedFiles(copy, pin));
}

} // namespace desktopinstall
