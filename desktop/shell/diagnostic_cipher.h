#pragma once

// Seals one line of the diagnostic log for the support team: a fresh AES-256-GCM key per line,
// wrapped with RSA-OAEP (SHA-256) for the support key built into the application. The machine
// that writes a line can never read it back. The public key, its identifier and the
// associated-data label are build settings; the private key never exists here.
//
// Thread-safe.

#include "desktop/shell/failure.h"

#include <string>
#include <string_view>

namespace desktop {

class DiagnosticCipher
{
public:
    // The envelope {"v":2,"k","w","n","d","t"} as compact JSON.
    static Outcome<std::string> Seal(std::string_view plaintext);
    // True for a JSON object whose "v" is the integer 2, whose "k" is our key identifier and
    // which has a "w" member; false for anything else.
    static bool IsEncrypted(std::string_view line);

    static std::string_view KeyId();
    static std::string_view AssociatedData();
    static std::string_view PublicKeyBase64();
};

} // namespace desktop
