#pragma once

// HTTP/1.1 request parsing for the loopback server, as a byte-fed state machine without I/O.
//
// The parser is strict on purpose: it serves local endpoints that browsers and our own
// programs talk to, so anything unusual is refused rather than interpreted. Bodies need a
// Content-Length (chunked uploads are refused with 411, other transfer codings with 501),
// obsolete header folding and bare line feeds or carriage returns are refused with 400 (as soon
// as they arrive, like a method that is not a token, so that bytes of another protocol are not
// left waiting for the head time-out), a head larger than the
// limit gets 431 and a declared body larger than the limit gets 413, both before the bytes
// are buffered. An endpoint that answers oversized bodies itself can instead take the head of
// such a request (bodyTooLarge set, no body); the parser then stops, since the unread body
// stands between it and any later request.

#include "internal/net/http_headers.h"

#include <string>

namespace net {

struct HttpServerRequest
{
    QByteArray method;
    QByteArray target; // as sent: "/path?query" or "*"
    int minorVersion = 1;
    HttpHeaders headers;
    QByteArray body;
    // The declared body was over the limit and was not read (passOversizedBody only).
    bool bodyTooLarge = false;

    QByteArray header(QByteArrayView name) const { return findHeader(headers, name); }
    int headerCount(QByteArrayView name) const;
    // Whether a comma-separated header (Connection, Upgrade) lists a token, ignoring case.
    bool headerHasToken(QByteArrayView name, QByteArrayView token) const;
    QByteArray path() const; // target up to '?', still percent-encoded
    QByteArray query() const; // after '?', still percent-encoded
    bool keepAlive() const; // HTTP/1.1 without "Connection: close"
    bool isWebSocketUpgrade() const;
};

struct HttpParserLimits
{
    qsizetype maxHeaderBytes = 16 * 1024; // request line, headers and the blank line
    qsizetype maxBodyBytes = 1024 * 1024;
    // Hand over the head of a request whose declared body is over the limit instead of
    // failing with 413; the next feed() then fails with 413.
    bool passOversizedBody = false;
};

class HttpRequestParser
{
public:
    enum class State { NeedMore, Complete, Failed };

    explicit HttpRequestParser(HttpParserLimits limits = {});

    // Appends bytes and parses as far as they go. After Complete, take the request; the next
    // call (with more bytes or none) starts on whatever followed it, so pipelined requests
    // come out one per call. Failed is final.
    State feed(QByteArrayView bytes);
    HttpServerRequest takeRequest();

    // The status to answer with once Failed (400, 411, 413, 431, 501, 505) and why.
    int errorStatus() const { return m_errorStatus; }
    const std::string &errorText() const { return m_errorText; }

    // Bytes of an unfinished request are held (for the 408 decision on time-out).
    bool hasPartialRequest() const;
    bool readingBody() const { return m_phase == Phase::Body; }

    // Everything held, starting with the first byte of the request just completed; the parser
    // is left empty. A connection that switches protocols gives these back to its socket.
    QByteArray takeBuffered();

private:
    enum class Phase { Head, Body, Done, Failed };

    State parse();
    State parseHead(qsizetype headEnd);
    // 0, or the status that refuses the head (ending at headEnd, or not yet) at once.
    int checkHeadSoFar(qsizetype headEnd) const;
    State fail(int status, std::string text);

    HttpParserLimits m_limits;
    QByteArray m_buffer;
    qsizetype m_scanFrom = 0; // where the search for the end of the head resumes
    qsizetype m_bodyStart = 0; // offset of the body in m_buffer
    qsizetype m_bodyLength = 0;
    qsizetype m_requestEnd = 0; // while Done: bytes of the completed request
    Phase m_phase = Phase::Head;
    bool m_bodySkipped = false; // the completed request's body was left unread
    HttpServerRequest m_request;
    int m_errorStatus = 0;
    std::string m_errorText;
};

// The reason phrase of a status code used by our servers ("Not Found").
QByteArray reasonPhrase(int status);

} // namespace net
