/*
 * Wraps read, pread, writev and pwritev so that an EINTR is retried and a short transfer goes on.
 * The read helpers build up from ReadRetrying to ReadFully and ReadAllCapped. Both write helpers
 * go through writeTwo. ReadFileCapped opens a path, hands the descriptor to ReadAllCapped, and
 * turns errno values into Error objects only at that level.
 */
#include "internal/base/fd_io.h"

#include "internal/base/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace base {

ssize_t ReadRetrying(int fd, void *data, std::size_t size, off_t offset)
{
    ssize_t n;
    do {
        // A nonnegative offset picks pread, which leaves the file position alone; -1 reads at the
        // current position and moves it.
        n = offset >= 0 ? ::pread(fd, data, size, offset) : ::read(fd, data, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t ReadFully(int fd, void *data, std::size_t size, off_t offset)
{
    auto *bytes = static_cast<char *>(data);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ReadRetrying(
            fd, bytes + got, size - got, offset >= 0 ? offset + off_t(got) : off_t(-1));
        if (n < 0)
            return -1;
        // Zero is the end of the file, so the short count is returned, not an error. Example: a
        // 10-byte file with offset 8 and size 5 gives 2 and then 0, and the result is 2.
        if (n == 0)
            break;
        got += std::size_t(n);
    }
    return ssize_t(got);
}

namespace {

// Writes head and then body (at offset and on when offset >= 0), each call offering what is
// left of both: 0, or the errno of the failed write (EIO for a write that took nothing). written
// gets the count written either way.
int writeTwo(
    int fd, std::string_view head, std::string_view body, off_t offset, std::size_t &written)
{
    written = 0;
    while (!head.empty() || !body.empty()) {
        if (head.empty()) {
            // Once the head is spent, the body moves into the head slot, so iovec 0 holds
            // unwritten bytes on every pass and one loop shape serves both.
            head = body;
            body = {};
        }
        iovec parts[2] = {{const_cast<char *>(head.data()), head.size()},
            {const_cast<char *>(body.data()), body.size()}};
        const int count = body.empty() ? 1 : 2;
        // The offset is the start plus what is written so far, so a retry after a short write
        // lands right after the bytes already taken.
        const ssize_t n = offset >= 0 ? ::pwritev(fd, parts, count, offset + off_t(written))
                                      : ::writev(fd, parts, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        // A write that took nothing while bytes were still offered would loop for ever, so it ends
        // as EIO.
        if (n == 0)
            return EIO;
        const auto done = std::size_t(n);
        written += done;
        if (done < head.size()) {
            head.remove_prefix(done);
            continue;
        }
        // Here done is at least the head size: the head is complete and the rest came out of the
        // body. Example: head 3, body 5, n 5 takes 2 from the body and leaves 3.
        body.remove_prefix(done - head.size());
        head = {};
    }
    return 0;
}

} // namespace

int WriteFully(int fd, std::string_view bytes, off_t offset, std::size_t *written)
{
    std::size_t done = 0;
    const int error = writeTwo(fd, bytes, {}, offset, done);
    if (written)
        *written = done;
    return error;
}

int WriteFullyGather(int fd, std::string_view head, std::string_view body)
{
    std::size_t written = 0;
    // Gather writes take no offset and always write at the current file position.
    return writeTwo(fd, head, body, -1, written);
}

Result<std::string> ReadAllCapped(int fd, std::size_t maxBytes)
{
    std::string out;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ReadRetrying(fd, buffer, sizeof buffer);
        if (n < 0)
            return fail(Error::system(errno));
        if (n == 0)
            return out;
        // The cap is checked before appending, so out never grows past maxBytes and a file of
        // exactly maxBytes passes.
        if (out.size() + std::size_t(n) > maxBytes)
            return fail(Error::system(EFBIG));
        out.append(buffer, std::size_t(n));
    }
}

Result<std::string> ReadFileCapped(const std::string &path, std::size_t maxBytes, int extraFlags)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | extraFlags));
    if (!fd.valid())
        return fail(Error::fileOperation("open", path, errno));
    auto text = ReadAllCapped(fd.get(), maxBytes);
    if (!text)
        return fail(Error::fileOperation("read", path, text.error().systemCode()));
    return text;
}

} // namespace base
