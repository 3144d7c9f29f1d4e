/*
 * Records each variable's value the first time a test changes it, and restores every recorded one,
 * whether set or unset, when the object is destroyed.
 */
#pragma once

// Sets environment variables for one test and puts the old values back afterwards.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace platform {

class ScopedEnv
{
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;
    ~ScopedEnv()
    {
        for (const auto &[name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

    // nullopt unsets the variable.
    void set(const std::string &name, const std::optional<std::string> &value)
    {
        // Only the first change to a name saves the old value, so after repeated sets the value
        // from before the test is still restored.
        if (!m_saved.contains(name)) {
            const char *old = std::getenv(name.c_str());
            m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> m_saved;
};

} // namespace platform
