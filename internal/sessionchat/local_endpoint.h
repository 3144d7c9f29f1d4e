#pragma once

// The owner's chat endpoint: a small HTTP server on 127.0.0.1 that serves one chat Session for
// as long as that session lasts. The host overlay's chat window calls /messages directly (GET
// reads the state, POST sends an owner message, DELETE clears the conversation on both sides);
// a browser pointed at the address gets a self-contained page that does the same.
//
// Every call of /messages must show the session key in X-Session-Key. The key is 32 random
// bytes made for this endpoint alone, travels only in the address's fragment and in that
// header, and is never stored. A call that carries an Origin must come from the endpoint's own
// origin, and POST and DELETE must carry one, so that no other web page can write to the chat;
// the Host must name the endpoint's own address, which defeats DNS rebinding. Every response,
// refusals included, forbids caching, referrers and sniffing, and carries a content security
// policy that admits only the page's own inline script.
//
// Answers: 403 "host", 403 "denied" (key missing or wrong, foreign Origin), 403 "origin" (POST or
// DELETE without Origin), 409 "message unavailable" (body too large or not {"text": ...}, or the
// session refused the message), 409 "history unavailable" (the session refused to clear), 405
// "method", 404 for any other path; each refusal body is the word and a line feed.
//
// Lifetime: from ServeLocal until ctx ends, which closes the listener, every open connection and
// the Session. If the listener fails on its own, the Session is closed too, so the owner's front
// ends see the chat end.
//
// Thread affinity: ServeLocal must be called on a thread that runs a Qt event loop; the endpoint
// is served there. ctx may be canceled from any thread.

#include "internal/base/cancel.h"
#include "internal/base/result.h"
#include "internal/sessionchat/session.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace sessionchat {

inline constexpr std::size_t kKeyBytes = 32; // 43 characters of URL-safe Base64
inline constexpr std::size_t kMaxOwnerHeadBytes = 8192;
inline constexpr std::size_t kMaxOwnerMessageBody = 12256;

// How long a client may take; tests shorten them.
struct LocalEndpointLimits
{
    std::chrono::milliseconds headerTimeout {3000}; // the request's head
    std::chrono::milliseconds requestTimeout {5000}; // the whole request, head and body
    std::chrono::milliseconds writeTimeout {5000}; // taking a response
    std::chrono::milliseconds idleTimeout {15000}; // a kept-alive connection between requests
};

// Starts the endpoint for the session and returns its address, "http://127.0.0.1:<port>/#<key>".
// Errors: the listener's ("cannot listen: ..."), the random source's ("random source failed").
base::Result<std::string> ServeLocal(
    base::CancellationToken ctx, std::shared_ptr<Session> session, LocalEndpointLimits limits = {});

// The page a browser gets, byte for byte.
std::string_view OwnerPage();

// The Content-Security-Policy for a page: nothing but its inline script, allowed by the SHA-256
// of the text between the first "<script>" and the next "</script>" with line ends made line
// feeds (as a browser sees it), inline styles and calls to its own origin.
std::string PagePolicy(std::string_view page);

} // namespace sessionchat
