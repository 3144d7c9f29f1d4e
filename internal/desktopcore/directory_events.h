#pragma once

// The directory events of a signed-in user: a server-sent event stream of one workspace, turned
// into the core events "directory" (the workspace's computers changed) and "account-expired"
// (the server no longer accepts the session).
//
// The stream is read by our own line rules rather than the general event-stream ones: a line
// ends at LF (a CR before it is dropped) and holds at most 262144 bytes; "event: " sets the
// event name until the next such line (blank lines do not reset it); each "data: " line is
// handled on its own by the name in force; everything else is ignored.

#include "internal/base/cancel.h"
#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/desktopcore/account.h"

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QNetworkCookieJar;

namespace desktopcore {

// I/O-free reader of one stream.
class DirectoryEventStream
{
public:
    static constexpr std::size_t kMaxLineBytes = 262144;

    enum class Outcome {
        Reading,
        AuthRequired, // the server ended the sign-in; "account-expired" was given
        LineTooLong,
    };

    DirectoryEventStream(std::string accountId, std::string workspaceId);

    // Appends the core events that the bytes complete. Once it answers other than Reading the
    // stream is done with and later bytes are ignored.
    Outcome feed(std::string_view bytes, std::vector<base::json::Value> &events);
    // The stream ended cleanly: a last line without its LF counts too.
    Outcome finish(std::vector<base::json::Value> &events);

private:
    // Handles the line gathered in m_line (a CR before its LF left out) and starts the next.
    void endLine(std::vector<base::json::Value> &events);
    Outcome handleLine(std::string_view line, std::vector<base::json::Value> &events);

    std::string m_accountId;
    std::string m_workspaceId;
    std::string m_event;
    std::string m_line;
    Outcome m_outcome = Outcome::Reading;
};

// What a reader takes when it starts and keeps for its whole life.
struct DirectoryEventsSetup
{
    std::string origin;
    std::string workspaceId; // the selected workspace, or the user's own
    std::string accountId;
    std::shared_ptr<QNetworkCookieJar> jar; // the account's jar at the start
    EmitFunction emit;
    // Cancelling it stops the reader; the reader cancels it when it ends by itself, so that its
    // holder can tell whether it still runs.
    base::CancellationToken token;
    // Cancelled by the reader when it has ended, after its connection has closed.
    base::CancellationToken done;
    base::Clock *clock = nullptr;
    std::chrono::milliseconds retry {5000};
    // The wait for an answer's head; the stream itself has no time limit.
    std::chrono::milliseconds headTimeout {20000};
};

// Connects, reads, waits and connects again until stopped, until the server answers 401
// ("account-expired", then the end), or at once when the followed id is not a workspace id
// (it is never put into a URL). Runs on the calling thread's event loop.
QCoro::Task<> readDirectoryEvents(DirectoryEventsSetup setup);

} // namespace desktopcore
