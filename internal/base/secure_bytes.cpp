/*
 * A byte buffer that overwrites its storage with OPENSSL_cleanse before giving it up, whether it
 * shrinks, grows, is cleared, is moved over or is destroyed. m_size counts the bytes in use and
 * m_capacity the allocation, and a clear wipes the whole capacity. The wipe helpers for
 * std::string, QByteArray and vector first widen the size to the capacity, so that leftover bytes
 * past the end are overwritten too.
 */
#include "internal/base/secure_bytes.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace base {

SecureBytes::SecureBytes(std::string_view bytes)
{
    append(bytes);
}

SecureBytes::SecureBytes(std::size_t size)
{
    resize(size);
}

// The source is left with null storage and sizes of 0, so its destructor wipes nothing.
SecureBytes::SecureBytes(SecureBytes &&other) noexcept
    : m_data(std::move(other.m_data))
    , m_size(std::exchange(other.m_size, 0))
    , m_capacity(std::exchange(other.m_capacity, 0))
{ }

SecureBytes &SecureBytes::operator=(SecureBytes &&other) noexcept
{
    if (this != &other) {
        // The buffer's own old bytes are wiped before it takes over the other's storage.
        clear();
        m_data = std::move(other.m_data);
        m_size = std::exchange(other.m_size, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
    }
    return *this;
}

SecureBytes::~SecureBytes()
{
    clear();
}

void SecureBytes::append(std::string_view bytes)
{
    if (bytes.empty())
        return;
    reserve(m_size + bytes.size());
    std::memcpy(m_data.get() + m_size, bytes.data(), bytes.size());
    m_size += bytes.size();
}

void SecureBytes::resize(std::size_t size)
{
    if (size > m_size) {
        reserve(size);
        std::memset(m_data.get() + m_size, 0, size - m_size);
    } else if (size < m_size) {
        // Shrinking wipes the cut-off tail at once, rather than leaving it until a later clear.
        OPENSSL_cleanse(m_data.get() + size, m_size - size);
    }
    m_size = size;
}

void SecureBytes::clear()
{
    if (m_data)
        OPENSSL_cleanse(m_data.get(), m_capacity);
    m_data.reset();
    m_size = 0;
    m_capacity = 0;
}

void SecureBytes::reserve(std::size_t capacity)
{
    if (capacity <= m_capacity)
        return;
    // Grow by hand rather than through a standard container, so the old storage is wiped.
    const std::size_t newCapacity = std::max(capacity, m_capacity + m_capacity / 2);
    // Growth is at least half again the old capacity: with capacity 100, asking for 101 gives 150.
    // The new bytes are left uninitialised, since resize zeroes any that it exposes.
    auto fresh = std::make_unique_for_overwrite<unsigned char[]>(newCapacity);
    if (m_size)
        std::memcpy(fresh.get(), m_data.get(), m_size);
    if (m_data)
        OPENSSL_cleanse(m_data.get(), m_capacity);
    m_data = std::move(fresh);
    m_capacity = newCapacity;
}

void wipe(std::string &bytes)
{
    // Bytes between size and capacity may hold an earlier, longer secret.
    bytes.resize(bytes.capacity());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

void wipe(QByteArray &bytes)
{
    if (bytes.capacity() > bytes.size())
        bytes.resize(bytes.capacity());
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), static_cast<std::size_t>(bytes.size()));
    bytes.clear();
}

void wipeShared(QByteArray &bytes)
{
    // Writing through constData reaches every QByteArray that shares these bytes. A null d_ptr
    // means Qt holds no allocation of its own for them, so they are left alone.
    if (!bytes.isEmpty() && bytes.data_ptr().d_ptr() != nullptr)
        OPENSSL_cleanse(
            const_cast<char *>(bytes.constData()), static_cast<std::size_t>(bytes.size()));
    bytes = QByteArray();
}

void wipe(std::vector<unsigned char> &bytes)
{
    // Widening to the capacity means that bytes from an earlier, longer content are wiped too.
    bytes.resize(bytes.capacity());
    if (!bytes.empty())
        OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

} // namespace base
