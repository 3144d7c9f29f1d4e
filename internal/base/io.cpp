/*
 * Implements the byte streams. ReadFull loops over any ByteReader. FdReader reads a descriptor and
 * can wait with poll on a wake descriptor to be cancelled. FdWriter hands off to the fd_io helpers
 * that retry EINTR. The string reader and writer serve tests.
 */
#include "internal/base/io.h"
#include "internal/base/fd_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace base {

Status ReadFull(ByteReader &reader, char *data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        auto n = reader.read(data + done, size - done);
        if (!n)
            return fail(n.error());
        // A zero read ends the stream: before any byte it is a clean end, after some it is a cut
        // record. Example: size 4 with reads of 2 and then 0 gives UnexpectedEnd.
        if (*n == 0) {
            if (done == 0)
                return fail(Error("end of stream", ErrorKind::EndOfStream));
            return fail(Error("unexpected end of stream", ErrorKind::UnexpectedEnd));
        }
        done += *n;
    }
    return {};
}

Result<std::size_t> FdReader::read(char *data, std::size_t size)
{
    for (;;) {
        if (m_wakeFd >= 0 && !m_nonBlocking) {
            // Blocking descriptor: wait for data or the wake signal first.
            if (auto w = waitReadable(); !w)
                return fail(w.error());
        }
        ssize_t n = ReadRetrying(m_fd, data, size);
        if (n < 0) {
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && m_wakeFd >= 0) {
                // Non-blocking descriptor: data first, the wait only when there is none.
                if (auto w = waitReadable(); !w)
                    return fail(w.error());
                // poll reported data on the descriptor, so the read is tried again.
                continue;
            }
            return fail(Error::system(errno));
        }
        return static_cast<std::size_t>(n);
    }
}

Status FdReader::waitReadable()
{
    for (;;) {
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        // A timeout of -1 waits without limit; only readiness on either descriptor, or a failure
        // of poll, ends the wait.
        int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return fail(Error::system(errno));
        }
        // The wake descriptor is checked first, so a cancel wins even when data is also ready; any
        // event on m_fd, a hangup included, lets the read report it.
        if (fds[1].revents)
            return fail(Error::canceled());
        if (fds[0].revents)
            return {};
    }
}

Status FdWriter::write(std::string_view bytes)
{
    if (const int error = WriteFully(m_fd, bytes); error != 0)
        return fail(Error::system(error));
    return {};
}

Status FdWriter::writeGather(std::string_view head, std::string_view body)
{
    if (const int error = WriteFullyGather(m_fd, head, body); error != 0)
        return fail(Error::system(error));
    return {};
}

Result<std::size_t> StringReader::read(char *data, std::size_t size)
{
    // m_pos never passes m_data.size(), so the subtraction cannot wrap; a chunk of 0 means no
    // limit.
    std::size_t n = std::min(size, m_data.size() - m_pos);
    if (m_chunk)
        n = std::min(n, m_chunk);
    std::memcpy(data, m_data.data() + m_pos, n);
    m_pos += n;
    return n;
}

Status StringWriter::write(std::string_view bytes)
{
    // writes counts every call, failed ones too; a failAt of -1 never matches a count, which
    // starts at 0.
    if (writes++ == failAt)
        return fail("write failed");
    data.append(bytes);
    return {};
}

} // namespace base
