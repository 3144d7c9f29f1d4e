#include "internal/identity/passwords.h"

#include "internal/base/crypto.h"
#include "internal/base/secure_bytes.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

namespace identity {
namespace {

constexpr char kLengthError[] = "Hasło musi mieć 8–128 znaków / password must contain 8–128 "
                                "characters";
constexpr char kControlError[] = "Hasło nie może zawierać znaków sterujących / password must "
                                 "not contain control characters";

constexpr std::size_t kTemporaryLength = 20;
constexpr std::size_t kMaxDeviceNameCodePoints = 64;

// Replaces a password field without leaving the old text in freed memory.
void setSecret(std::string &field, std::string_view value)
{
    base::wipe(field);
    field.assign(value);
}

void setGenerated(std::string &field)
{
    std::string password = TemporaryPassword();
    setSecret(field, std::string_view(password).substr(0, kGeneratedPasswordLength));
    base::wipe(password);
}

bool isWhiteSpace(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000;
}

} // namespace

base::Result<std::string> CleanDeviceName(std::string_view value)
{
    std::size_t begin = value.size();
    std::size_t end = 0;
    std::size_t count = 0;
    std::vector<std::pair<std::size_t, char32_t>> points;
    for (std::size_t pos = 0; pos < value.size();) {
        const std::size_t at = pos;
        const auto cp = identity::nextCodePoint(value, pos);
        if (!cp)
            return base::fail("invalid device name");
        points.emplace_back(at, *cp);
        if (!isWhiteSpace(*cp)) {
            begin = std::min(begin, at);
            end = pos;
        }
    }
    if (begin >= end)
        return base::fail("invalid device name");
    for (const auto &[at, cp] : points) {
        if (at < begin || at >= end)
            continue;
        ++count;
        if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F))
            return base::fail("invalid device name");
    }
    if (count > kMaxDeviceNameCodePoints)
        return base::fail("invalid device name");
    return std::string(value.substr(begin, end - begin));
}

std::optional<char32_t> nextCodePoint(std::string_view text, std::size_t &pos)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() - pos < length)
        return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80)
            return std::nullopt;
        cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    pos += length;
    return cp;
}

base::Status ValidateAccessPassword(std::string_view password)
{
    std::size_t count = 0;
    bool control = false;
    for (std::size_t pos = 0; pos < password.size();) {
        const auto cp = nextCodePoint(password, pos);
        if (!cp)
            return base::fail(kLengthError);
        ++count;
        if (*cp <= 0x1F || (*cp >= 0x7F && *cp <= 0x9F))
            control = true;
    }
    if (count < 8 || count > 128)
        return base::fail(kLengthError);
    if (control)
        return base::fail(kControlError);
    return {};
}

std::string TemporaryPassword()
{
    base::SecureBytes random(kTemporaryLength);
    if (!base::RandomBytes(random.data(), random.size())) {
        std::fputs("random source failed\n", stderr);
        std::abort();
    }
    std::string out(kTemporaryLength, '\0');
    // 32 characters: the low five bits pick one, each equally likely.
    for (std::size_t i = 0; i < kTemporaryLength; ++i)
        out[i] = kPasswordAlphabet[random.data()[i] & 31];
    return out;
}

bool UpgradeRandomPassword(Identity &identity)
{
    if (!identity.generatedPassword)
        return false;
    bool changed = false;
    for (char &c : identity.unattendedPassword) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
            changed = true;
        }
    }
    return changed;
}

base::Result<Identity> ChangeAccessPassword(
    std::string_view command, std::string_view value, const Identity &identity)
{
    Identity next = identity;
    if (command == "password") {
        if (auto st = ValidateAccessPassword(value); !st)
            return base::fail(st.error());
        setSecret(next.unattendedPassword, value);
        setSecret(next.permanentPassword, value);
        next.generatedPassword = false;
        return next;
    }
    if (command == "password-mode") {
        if (value == "random") {
            if (next.generatedPassword)
                return next;
            if (!next.unattendedPassword.empty())
                setSecret(next.permanentPassword, next.unattendedPassword);
            setGenerated(next.unattendedPassword);
            next.generatedPassword = true;
            return next;
        }
        if (value == "permanent") {
            if (!next.permanentPassword.empty())
                setSecret(next.unattendedPassword, next.permanentPassword);
            else if (!next.generatedPassword && !next.unattendedPassword.empty())
                setSecret(next.permanentPassword, next.unattendedPassword);
            else
                return base::fail("permanent password not configured");
            next.generatedPassword = false;
            return next;
        }
        return base::fail("invalid password mode");
    }
    if (command == "password-random") {
        if (!next.generatedPassword && !next.unattendedPassword.empty())
            setSecret(next.permanentPassword, next.unattendedPassword);
        setGenerated(next.unattendedPassword);
        next.generatedPassword = true;
        return next;
    }
    if (command == "password-remove") {
        if (!value.empty())
            return base::fail("invalid password removal");
        if (!next.generatedPassword)
            setGenerated(next.unattendedPassword);
        base::wipe(next.permanentPassword);
        next.generatedPassword = true;
        return next;
    }
    return base::fail("unsupported password command");
}

} // namespace identity
