#pragma once

// A settable Identity for tests of code that checks who it runs as. Starts as an ordinary
// user in session 1. Not thread-safe: set everything before handing it out.

#include "internal/platform/identity.h"

namespace platform {

class FakeIdentity : public Identity
{
public:
    bool isSystem() const override { return m_system; }
    bool isElevated() const override { return m_elevated; }
    std::uint32_t currentUid() const override { return m_uid; }
    std::string currentUserName() const override { return m_userName; }
    std::int64_t currentSession() const override { return m_session; }

    // The service account is always elevated.
    void setSystem(bool system)
    {
        m_system = system;
        m_elevated = m_elevated || system;
    }
    void setElevated(bool elevated) { m_elevated = elevated; }
    void setUid(std::uint32_t uid) { m_uid = uid; }
    void setUserName(std::string name) { m_userName = std::move(name); }
    void setSession(std::int64_t session) { m_session = session; }

private:
    bool m_system = false;
    bool m_elevated = false;
    std::uint32_t m_uid = 1000;
    std::string m_userName = "tester";
    std::int64_t m_session = 1;
};

} // namespace platform
