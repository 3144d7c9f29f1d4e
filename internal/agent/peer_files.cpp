// The file relay of the host engine: "zr-files-v1" requests from the controller go to the
// connection's file session, at most kFileRequestsPerWindow a second, and every failed request
// is counted for the host's diagnostic queue.

#include "internal/agent/engine.h"
#include "internal/agent/peer_text.h"
#include "internal/clientdiag/event.h"
#include "internal/clientdiag/public_codes.h"
#include "internal/sessionfiles/protocol.h"
#include "internal/sessionfiles/session.h"

#include <algorithm>
#include <array>

namespace agent {

namespace {

// The operations of the file protocol. A failure of any other op is recorded under one name,
// so that a controller cannot make a new kind of event with every request.
constexpr std::array<std::string_view, 21> kFileOperations {"hello", "list", "location",
    "read-open", "read", "read-close", "begin", "write", "finish", "cancel", "mkdir", "remove",
    "move", "zip", "unzip", "edit", "edit-begin", "clipboard-version", "clipboard-list",
    "clipboard-stage", "clipboard-set"};

std::string failedOperation(std::string_view op)
{
    const bool known
        = std::find(kFileOperations.begin(), kFileOperations.end(), op) != kFileOperations.end();
    return "file." + std::string(known ? op : "unknown");
}

// The code an event carries: a public code as it is, anything else as a failed file operation.
std::string failureCode(std::string_view error)
{
    if (error == "OPERATION_FAILED" || !clientdiag::IsPublicCode(error))
        return "FILE_OPERATION_FAILED";
    return std::string(error);
}

} // namespace

bool Engine::receiveFiles(const PeerText &text)
{
    if (text.size() > sessionfiles::kMaxRequestBytes || !text.names(sessionfiles::kProtocol))
        return false;
    auto request = sessionfiles::Decode(text.bytes());
    if (!request)
        return true;

    std::lock_guard files(m_fileMutex);
    if (m_closed.fired())
        return true;
    const auto now = m_clock.steadyNow();
    if (!m_fileWindow || now - *m_fileWindow >= kFileWindow) {
        flushFileFailures();
        m_fileWindow = now;
        m_fileCount = 0;
    }
    ++m_fileCount;

    sessionfiles::Response response;
    response.id = request->id;
    response.error = "UNAVAILABLE";
    response.platform = "linux";
    if (m_fileCount > kFileRequestsPerWindow) {
        response.error = "RATE_LIMITED";
    } else {
        if (!m_files && request->op == "hello") {
            auto made = m_options.fileSessions ? m_options.fileSessions() : sessionfiles::New();
            if (made)
                m_files = std::move(*made);
        }
        if (m_files)
            response = m_files->Handle(*request);
    }
    const std::string answer = sessionfiles::EncodeResponse(response);
    if (!response.error.empty())
        noteFileFailure(request->op, response.error);
    // The answer goes out while the file lock is held: file lock, then input lock.
    (void)writePeerText(answer);
    return true;
}

void Engine::noteFileFailure(std::string_view op, std::string_view error)
{
    auto [it, first] = m_fileFailures.try_emplace({failedOperation(op), failureCode(error)}, 0);
    if (first) {
        // The first of its kind in the window is recorded at once.
        recordFailure("files", it->first.first, it->first.second);
        return;
    }
    it->second = std::min(it->second + 1, clientdiag::kMaxCount);
}

void Engine::flushFileFailures()
{
    for (const auto &[failure, repeats] : std::exchange(m_fileFailures, {})) {
        if (repeats > 0)
            recordFailure("files", failure.first, failure.second, repeats);
    }
}

} // namespace agent
