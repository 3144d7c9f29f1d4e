#pragma once

// Minimal byte-stream interfaces so that framed protocols can be written and read over pipes,
// sockets and in-memory buffers alike.

#include "internal/base/result.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

class ByteReader
{
public:
    virtual ~ByteReader() = default;
    // Reads up to size bytes; 0 means the end of the stream.
    virtual Result<std::size_t> read(char *data, std::size_t size) = 0;
};

class ByteWriter
{
public:
    virtual ~ByteWriter() = default;
    // Writes all bytes or fails.
    virtual Status write(std::string_view bytes) = 0;
    // Writes head and then body. Writers over a descriptor gather both into one system call, so
    // that a reader is not woken for the head alone; this default writes them in turn.
    virtual Status writeGather(std::string_view head, std::string_view body)
    {
        if (auto s = write(head); !s)
            return s;
        return write(body);
    }
};

// Reads exactly size bytes. Ends before the first byte: EndOfStream; ends after some bytes:
// UnexpectedEnd.
Status ReadFull(ByteReader &reader, char *data, std::size_t size);

// A reader over a file descriptor. When a wake descriptor is given (an eventfd or the read end
// of a pipe), a read waiting for data fails with Canceled as soon as the wake descriptor becomes
// readable, so a thread blocked on standard input can be released. On a non-blocking
// descriptor the wait happens only when no data is ready, which saves a system call per read.
class FdReader : public ByteReader
{
public:
    explicit FdReader(int fd, int wakeFd = -1, bool nonBlocking = false)
        : m_fd(fd)
        , m_wakeFd(wakeFd)
        , m_nonBlocking(nonBlocking)
    { }
    Result<std::size_t> read(char *data, std::size_t size) override;

private:
    Status waitReadable();

    int m_fd;
    int m_wakeFd;
    bool m_nonBlocking;
};

// A blocking writer over a file descriptor; EINTR and short writes are retried.
class FdWriter : public ByteWriter
{
public:
    explicit FdWriter(int fd)
        : m_fd(fd)
    { }
    Status write(std::string_view bytes) override;
    Status writeGather(std::string_view head, std::string_view body) override;

private:
    int m_fd;
};

// In-memory streams for tests.
class StringReader : public ByteReader
{
public:
    explicit StringReader(std::string data)
        : m_data(std::move(data))
    { }
    Result<std::size_t> read(char *data, std::size_t size) override;
    // Limits each read call to this many bytes, to exercise fragmented input.
    void setChunk(std::size_t chunk) { m_chunk = chunk; }

private:
    std::string m_data;
    std::size_t m_pos = 0;
    std::size_t m_chunk = 0;
};

class StringWriter : public ByteWriter
{
public:
    Status write(std::string_view bytes) override;
    std::string data;
    int writes = 0;
    // Fails the write with this index (0-based), for tests.
    int failAt = -1;
};

} // namespace base
