#pragma once

// Buffers for secrets (keys, passwords, tokens). The bytes are overwritten with zeros when the
// buffer is cleared, shrunk, grown into new storage or destroyed, so a secret does not linger in
// freed memory. SecureBytes is movable but not copyable: every copy would be one more place to
// wipe. Not thread-safe; one owner at a time.

#include <QByteArray>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class SecureBytes
{
public:
    SecureBytes() = default;
    explicit SecureBytes(std::string_view bytes);
    // size zero bytes, to be filled through span()
    explicit SecureBytes(std::size_t size);
    SecureBytes(SecureBytes &&other) noexcept;
    SecureBytes &operator=(SecureBytes &&other) noexcept;
    SecureBytes(const SecureBytes &) = delete;
    SecureBytes &operator=(const SecureBytes &) = delete;
    ~SecureBytes();

    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    unsigned char *data() { return m_data.get(); }
    const unsigned char *data() const { return m_data.get(); }
    std::string_view view() const { return {reinterpret_cast<const char *>(m_data.get()), m_size}; }
    std::span<unsigned char> span() { return {m_data.get(), m_size}; }
    std::span<const unsigned char> span() const { return {m_data.get(), m_size}; }

    void append(std::string_view bytes);
    // New bytes are zero; bytes cut off are wiped.
    void resize(std::size_t size);
    // Wipes the bytes and releases the storage.
    void clear();

private:
    void reserve(std::size_t capacity);

    std::unique_ptr<unsigned char[]> m_data;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

// Overwrite with zeros (the whole allocated storage), then clear. A QByteArray shared with
// another copy is detached first, so only this copy is wiped: keep secrets out of shared ones.
void wipe(std::string &bytes);
void wipe(QByteArray &bytes);
void wipe(std::vector<unsigned char> &bytes);
// Overwrites the bytes with zeros in place, without detaching: every copy that shares them
// (Qt's implicit sharing) sees zeros, then lets this copy go. For a buffer handed to an API
// that keeps a shared copy of it, such as a request body. Raw and static data are not ours to
// write and are only let go.
void wipeShared(QByteArray &bytes);

} // namespace base
