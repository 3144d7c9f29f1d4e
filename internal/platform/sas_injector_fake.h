#pragma once

// SasInjector for tests: records each session it was asked to send to; can be told to be
// unavailable or to fail sending. Thread-safe.

#include "internal/platform/sas_injector.h"

#include <mutex>
#include <string>
#include <vector>

namespace platform {

class FakeSasInjector : public SasInjector
{
public:
    base::Status available() override
    {
        std::lock_guard lock(m_mutex);
        if (!m_unavailable.empty())
            return base::fail(m_unavailable);
        return {};
    }

    base::Status send(std::int64_t session) override
    {
        std::lock_guard lock(m_mutex);
        if (!m_sendError.empty())
            return base::fail(m_sendError);
        m_sent.push_back(session);
        return {};
    }

    void setUnavailable(std::string error)
    {
        std::lock_guard lock(m_mutex);
        m_unavailable = std::move(error);
    }
    void setSendError(std::string error)
    {
        std::lock_guard lock(m_mutex);
        m_sendError = std::move(error);
    }
    std::vector<std::int64_t> sent() const
    {
        std::lock_guard lock(m_mutex);
        return m_sent;
    }

private:
    mutable std::mutex m_mutex;
    std::string m_unavailable;
    std::string m_sendError;
    std::vector<std::int64_t> m_sent;
};

} // namespace platform
