#pragma once

// Access passwords this computer hands out or the owner sets as a permanent one: 20 characters
// drawn one by one, uniformly, from 57 that cannot be mistaken for one another when read out
// (no I, O, l, 0 or 1).
//
// Stateless; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace desktop {

class AccessPassword
{
public:
    static constexpr std::string_view kAlphabet
        = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    static constexpr std::size_t kLength = 20;

    // A fresh password from the cryptographic generator; empty only when that generator
    // fails, which callers treat as "nothing generated".
    static std::string Generate();
};

} // namespace desktop
