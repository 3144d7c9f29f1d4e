#pragma once

// Reads and writes on file descriptors that survive signals: an interrupted call (EINTR) is made
// again, a short write goes on with the rest. Errors are left as errno values so that each caller
// keeps its own error texts. All functions are thread-safe as far as the descriptor allows.

#include "internal/base/result.h"

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// One read(2), or pread(2) at offset when offset >= 0, made again while a signal interrupts it.
// The result and errno are those of the last call.
ssize_t ReadRetrying(int fd, void *data, std::size_t size, off_t offset = -1);

// Reads until size bytes are in or the end of the file comes: the count read (less than size
// only at the end), or -1 with errno.
ssize_t ReadFully(int fd, void *data, std::size_t size, off_t offset = -1);

// Writes all bytes (at offset and on when offset >= 0): 0, or the errno of the failed write (EIO
// for a write that took nothing). written, when given, gets the count written either way.
int WriteFully(int fd, std::string_view bytes, off_t offset = -1, std::size_t *written = nullptr);

// WriteFully of head and then body, both in one writev(2) where the descriptor takes them whole.
int WriteFullyGather(int fd, std::string_view head, std::string_view body);

// Reads fd to its end. More than maxBytes fails with Error::system(EFBIG) without reading on; a
// read failure is Error::system(errno).
Result<std::string> ReadAllCapped(int fd, std::size_t maxBytes);

// Opens path (with O_RDONLY | O_CLOEXEC | extraFlags) and reads it to its end. Errors are
// Error::fileOperation("open" or "read", path, errno); a file over maxBytes is a "read" error
// with EFBIG.
Result<std::string> ReadFileCapped(
    const std::string &path, std::size_t maxBytes, int extraFlags = 0);

} // namespace base
