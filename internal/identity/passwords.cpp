/*
 * Holds the password and device-name rules and the password commands that change an identity. The
 * validators decode UTF-8 with base::Utf8Next and count code points, not bytes. Generated
 * passwords map random bytes onto kPasswordAlphabet and are cut to kGeneratedPasswordLength when
 * put in force. ChangeAccessPassword works on a copy and changes secret fields only through
 * setSecret and setGenerated, so replaced text is wiped. generatedPassword marks
 * unattendedPassword as generated, while permanentPassword keeps the owner's own password for
 * switching back.
 */
#include "internal/identity/passwords.h"

#include "internal/base/crypto.h"
#include "internal/base/secure_bytes.h"
#include "internal/base/utf8.h"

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

// TemporaryPassword makes 20 characters; setGenerated keeps the first 12 of them.
constexpr std::size_t kTemporaryLength = 20;
constexpr std::size_t kMaxDeviceNameCodePoints = 64;

// Replaces a password field without leaving the old text in freed memory.
void setSecret(std::string &field, std::string_view value)
{
    // The old text is wiped before the assign, because assign can reuse the same buffer and the
    // old secret must not survive in it.
    base::wipe(field);
    field.assign(value);
}

void setGenerated(std::string &field)
{
    // The full 20-character temporary is wiped once its first 12 characters have been copied.
    std::string password = TemporaryPassword();
    setSecret(field, std::string_view(password).substr(0, kGeneratedPasswordLength));
    base::wipe(password);
}

} // namespace

base::Result<std::string> CleanDeviceName(std::string_view value)
{
    // Starting with begin at the size and end at 0 means empty or all-space input leaves begin >=
    // end and fails. For "   ", begin is 3 and end is 0.
    std::size_t begin = value.size();
    std::size_t end = 0;
    std::size_t count = 0;
    std::vector<std::pair<std::size_t, char32_t>> points;
    // The first pass records the byte offset of each code point. It also tracks the span from the
    // first non-space code point to the end of the last one. Invalid UTF-8 fails at once.
    for (std::size_t pos = 0; pos < value.size();) {
        const std::size_t at = pos;
        const auto cp = base::Utf8Next(value, pos);
        if (!cp)
            return base::fail("invalid device name");
        points.emplace_back(at, *cp);
        if (!base::IsUnicodeWhiteSpace(*cp)) {
            begin = std::min(begin, at);
            end = pos;
        }
    }
    if (begin >= end)
        return base::fail("invalid device name");
    // Only code points inside the trimmed span are counted and checked, so anything in the trimmed
    // edges is never tested for control characters.
    for (const auto &[at, cp] : points) {
        if (at < begin || at >= end)
            continue;
        ++count;
        if (base::IsControlCharacter(cp))
            return base::fail("invalid device name");
    }
    // The limit counts code points. For example, 64 two-byte letters (128 bytes) pass.
    if (count > kMaxDeviceNameCodePoints)
        return base::fail("invalid device name");
    return std::string(value.substr(begin, end - begin));
}

base::Status ValidateAccessPassword(std::string_view password)
{
    std::size_t count = 0;
    bool control = false;
    // Invalid UTF-8 is reported with the length message, and the length check runs before the
    // control check. A three-character text that holds a control character therefore gets the
    // length error.
    for (std::size_t pos = 0; pos < password.size();) {
        const auto cp = base::Utf8Next(password, pos);
        if (!cp)
            return base::fail(kLengthError);
        ++count;
        if (base::IsControlCharacter(*cp))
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
    // Only a generated password in force is changed, and only ASCII capitals are lowered. For
    // "Ab2C" the result is "ab2c" and true; bytes outside A-Z stay as they are.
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
    // Every change is made on the copy, so an error leaves the caller's identity untouched.
    Identity next = identity;
    // The new password is put in force and also kept as the permanent one, and it is marked as
    // owner-chosen.
    if (command == "password") {
        if (auto st = ValidateAccessPassword(value); !st)
            return base::fail(st.error());
        setSecret(next.unattendedPassword, value);
        setSecret(next.permanentPassword, value);
        next.generatedPassword = false;
        return next;
    }
    if (command == "password-mode") {
        // If the password in force is already generated, the copy comes back unchanged and nothing
        // is regenerated. Otherwise the owner's current password is saved as permanent before a
        // new one is generated.
        if (value == "random") {
            if (next.generatedPassword)
                return next;
            if (!next.unattendedPassword.empty())
                setSecret(next.permanentPassword, next.unattendedPassword);
            setGenerated(next.unattendedPassword);
            next.generatedPassword = true;
            return next;
        }
        // The stored permanent password comes back into force first. Failing that, an owner-chosen
        // password in force is kept and also stored as permanent. A generated or empty password
        // with no permanent one is an error.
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
    // A new password is always generated here, even over a generated one. An owner-chosen password
    // in force is saved as permanent first.
    if (command == "password-random") {
        if (!next.generatedPassword && !next.unattendedPassword.empty())
            setSecret(next.permanentPassword, next.unattendedPassword);
        setGenerated(next.unattendedPassword);
        next.generatedPassword = true;
        return next;
    }
    // The value must be empty. A generated password in force stays, an owner-chosen one is
    // replaced by a generated one, and the permanent password is wiped.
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
