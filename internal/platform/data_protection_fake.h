#pragma once

// A DataProtection for tests of code that seals data: no keys on disk, a blob that is easy to
// read in a failing test, and switches that make either call fail. Blobs still record their
// scope and are refused when changed. Not thread-safe: set the switches before use.

#include "internal/platform/data_protection.h"

#include <cstdint>
#include <string>

namespace platform {

class FakeDataProtection : public DataProtection
{
public:
    base::Result<std::string> protect(
        std::string_view plain, ProtectionScope scope, std::string_view entropy = {}) override
    {
        ++m_protectCalls;
        if (m_failProtect)
            return base::fail("cannot protect data");
        m_lastScope = scope;
        std::string blob(kPrefix);
        blob += scope == ProtectionScope::Machine ? 'M' : 'U';
        blob += checksum(plain, entropy);
        blob += plain;
        return blob;
    }

    base::Result<base::SecureBytes> unprotect(
        std::string_view sealed, std::string_view entropy = {}) override
    {
        if (m_failUnprotect)
            return base::fail("protected data cannot be opened");
        const std::size_t head = kPrefix.size() + 1 + 8;
        if (sealed.size() < head || sealed.substr(0, kPrefix.size()) != kPrefix)
            return base::fail("protected data is malformed");
        const std::string_view plain = sealed.substr(head);
        if (sealed.substr(kPrefix.size() + 1, 8) != checksum(plain, entropy))
            return base::fail("protected data cannot be opened");
        return base::SecureBytes(plain);
    }

    void setFailProtect(bool fail) { m_failProtect = fail; }
    void setFailUnprotect(bool fail) { m_failUnprotect = fail; }
    ProtectionScope lastScope() const { return m_lastScope; }
    int protectCalls() const { return m_protectCalls; }

private:
    static constexpr std::string_view kPrefix = "fake-sealed:";

    // FNV-1a over the entropy (with its length, when given) and the bytes, as eight hex
    // digits: enough to notice a changed byte or another entropy.
    static std::string checksum(std::string_view bytes, std::string_view entropy)
    {
        std::uint32_t h = 2166136261u;
        auto mix = [&h](std::string_view part) {
            for (char c : part) {
                h ^= static_cast<unsigned char>(c);
                h *= 16777619u;
            }
        };
        if (!entropy.empty()) {
            mix(std::to_string(entropy.size()) + ":");
            mix(entropy);
        }
        mix(bytes);
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string out(8, '0');
        for (int i = 7; i >= 0; --i, h >>= 4)
            out[static_cast<std::size_t>(i)] = kDigits[h & 0xF];
        return out;
    }

    bool m_failProtect = false;
    bool m_failUnprotect = false;
    ProtectionScope m_lastScope = ProtectionScope::User;
    int m_protectCalls = 0;
};

} // namespace platform
