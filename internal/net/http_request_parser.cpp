/*
 * Turns bytes fed in any split into parsed requests, keeping everything received in m_buffer until
 * a request is complete. feed() appends and calls parse(). In the Head phase parse() drops leading
 * blank lines, looks for the blank line that ends the head (resuming at m_scanFrom), refuses
 * foreign bytes early through checkHeadSoFar() and builds the request in parseHead(). In the Body
 * phase it waits for m_bodyLength bytes and then enters Done. The next feed() discards the
 * completed request's bytes and starts on what follows, and fail() makes every later call return
 * Failed. HttpServerRequest's accessors read only the parsed headers and target.
 */
#include "internal/net/http_request_parser.h"

#include <algorithm>
#include <utility>

namespace net {
namespace {

// Any visible ASCII byte: space, control bytes, DEL and bytes above 0x7f are refused.
bool isTarget(QByteArrayView s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// Strips only spaces and tabs from both ends; a view of nothing but blanks becomes empty.
QByteArrayView trimSpaces(QByteArrayView s)
{
    while (!s.isEmpty() && (s.front() == ' ' || s.front() == '\t'))
        s = s.sliced(1);
    while (!s.isEmpty() && (s.back() == ' ' || s.back() == '\t'))
        s.chop(1);
    return s;
}

// Names compare without regard to case, so "Host" and "HOST" count together.
int countHeaders(const HttpHeaders &headers, QByteArrayView name)
{
    return int(std::count_if(headers.begin(), headers.end(),
        [&](const auto &h) { return equalsIgnoreCase(h.first, name); }));
}

} // namespace

// Every header with this name is searched, and each is split on commas and trimmed, so
// "Connection: keep-alive, Upgrade" matches the token "upgrade".
bool HttpServerRequest::headerHasToken(QByteArrayView name, QByteArrayView token) const
{
    for (const auto &h : headers) {
        if (!equalsIgnoreCase(h.first, name))
            continue;
        for (const QByteArray &part : h.second.split(',')) {
            if (equalsIgnoreCase(trimSpaces(part), token))
                return true;
        }
    }
    return false;
}

QByteArray HttpServerRequest::path() const
{
    // Only the first '?' splits: "/a?b?c" has path "/a" and query "b?c".
    const qsizetype q = target.indexOf('?');
    return q < 0 ? target : target.left(q);
}

QByteArray HttpServerRequest::query() const
{
    const qsizetype q = target.indexOf('?');
    // Without a '?' the query is empty, as it is for a target ending in '?'.
    return q < 0 ? QByteArray() : target.mid(q + 1);
}

bool HttpServerRequest::keepAlive() const
{
    // HTTP/1.0 connections are always closed: not worth supporting its keep-alive dialect.
    return minorVersion >= 1 && !headerHasToken("connection", "close");
}

int HttpServerRequest::headerCount(QByteArrayView name) const
{
    return countHeaders(headers, name);
}

bool HttpServerRequest::isWebSocketUpgrade() const
{
    return method == "GET" && headerHasToken("upgrade", "websocket")
        && headerHasToken("connection", "upgrade");
}

HttpRequestParser::HttpRequestParser(HttpParserLimits limits)
    : m_limits(limits)
{ }

HttpRequestParser::State HttpRequestParser::feed(QByteArrayView bytes)
{
    if (m_phase == Phase::Failed)
        return State::Failed;
    // A request whose declared body was left unread has those bytes still ahead on the connection,
    // so no later request can be found; the first feed after it fails with 413.
    if (m_bodySkipped)
        return fail(413, "request body too large");
    // Drops the completed request's bytes; pipelined bytes after it stay and are parsed by this
    // call.
    if (m_phase == Phase::Done) {
        m_buffer.remove(0, m_requestEnd);
        m_requestEnd = 0;
        m_scanFrom = 0;
        m_request = {};
        m_phase = Phase::Head;
    }
    m_buffer.append(bytes);
    return parse();
}

HttpServerRequest HttpRequestParser::takeRequest()
{
    return std::move(m_request);
}

// True when held bytes belong to a request that has not completed; with no bytes held it is false,
// and after a failure the buffer is cleared, so it is false.
bool HttpRequestParser::hasPartialRequest() const
{
    switch (m_phase) {
    case Phase::Head:
        return !m_buffer.isEmpty();
    case Phase::Body:
        return true;
    case Phase::Done:
        // Only bytes past the completed request count, such as a pipelined request that has
        // started to arrive.
        return m_buffer.size() > m_requestEnd;
    case Phase::Failed:
        break;
    }
    return false;
}

QByteArray HttpRequestParser::takeBuffered()
{
    // The completed request's own bytes are part of the result, because they are only dropped on
    // the next feed().
    QByteArray all = std::move(m_buffer);
    m_buffer.clear();
    m_scanFrom = m_bodyStart = m_bodyLength = m_requestEnd = 0;
    m_request = {};
    // A failure stays final even though the buffer is handed over.
    if (m_phase != Phase::Failed)
        m_phase = Phase::Head;
    return all;
}

HttpRequestParser::State HttpRequestParser::fail(int status, std::string text)
{
    m_phase = Phase::Failed;
    m_errorStatus = status;
    m_errorText = std::move(text);
    // Held bytes are dropped, since nothing more will be parsed.
    m_buffer.clear();
    return State::Failed;
}

HttpRequestParser::State HttpRequestParser::parse()
{
    if (m_phase == Phase::Head) {
        // Empty lines before a request line are allowed; some clients send one after a body.
        if (m_scanFrom == 0) {
            qsizetype skip = 0;
            while (
                m_buffer.size() >= skip + 2 && m_buffer[skip] == '\r' && m_buffer[skip + 1] == '\n')
                skip += 2;
            m_buffer.remove(0, skip);
        }
        // Resuming at m_scanFrom keeps byte-at-a-time input from rescanning the whole buffer each
        // call.
        const qsizetype end = m_buffer.indexOf("\r\n\r\n", m_scanFrom);
        // Bytes that cannot begin an HTTP request are refused at once rather than left to the
        // head time-out.
        if (const int status = checkHeadSoFar(end < 0 ? m_buffer.size() : end + 4); status != 0)
            return fail(status, "not an http request");
        if (end < 0) {
            // The head limit is enforced before the blank line arrives, so a client cannot make
            // the buffer grow without end.
            if (m_buffer.size() > m_limits.maxHeaderBytes)
                return fail(431, "request head too large");
            // Three bytes are kept for the next search, so a terminator split across feeds is
            // still found: after "...\r\n\r" the search resumes three bytes back.
            m_scanFrom = std::max<qsizetype>(0, m_buffer.size() - 3);
            return State::NeedMore;
        }
        // The limit includes the blank line: a 128-byte head passes a limit of 128 and fails one
        // of 127.
        if (end + 4 > m_limits.maxHeaderBytes)
            return fail(431, "request head too large");
        // parseHead() returns NeedMore on success, so parsing falls through into the Body phase in
        // the same call.
        if (parseHead(end) == State::Failed)
            return State::Failed;
        m_bodyStart = end + 4;
        m_phase = Phase::Body;
    }
    if (m_phase == Phase::Body) {
        // Buffer bytes past the body offset are compared with the declared length; extra bytes
        // belong to a later request.
        if (m_buffer.size() - m_bodyStart < m_bodyLength)
            return State::NeedMore;
        m_request.body = m_buffer.mid(m_bodyStart, m_bodyLength);
        // Where the next request starts; the next feed() removes everything up to here.
        m_requestEnd = m_bodyStart + m_bodyLength;
        m_phase = Phase::Done;
        return State::Complete;
    }
    // Reached only when neither phase block ran.
    return m_phase == Phase::Failed ? State::Failed : State::Complete;
}

int HttpRequestParser::checkHeadSoFar(qsizetype headEnd) const
{
    // The method: token characters up to the first space (a TLS record, for one, starts with
    // a control byte).
    const auto methodEnd = std::find_if(m_buffer.begin(), m_buffer.end(),
        [](char c) { return c == ' ' || c == '\r' || c == '\n'; });
    const QByteArrayView method(m_buffer.begin(), methodEnd);
    // A leading space, or a non-token byte anywhere in the method seen so far, is refused at once:
    // " GET" and "G(T" both give 400.
    if ((method.isEmpty() && methodEnd != m_buffer.end() && *methodEnd == ' ')
        || (!method.isEmpty() && !isToken(method)))
        return 400;
    // A whole first line without a space is no request line either.
    if (methodEnd != m_buffer.end() && *methodEnd != ' ' && !method.isEmpty())
        return 400;
    // Line ends: CR LF only, up to the end of the head (what follows is a body). Every byte
    // since the last scan is looked at once (the scan resumes three bytes before the end of
    // what was seen).
    for (qsizetype i = m_scanFrom; i < headEnd; ++i) {
        const char c = m_buffer[i];
        // A line feed is valid only right after a carriage return.
        if (c == '\n' && (i == 0 || m_buffer[i - 1] != '\r'))
            return 400;
        // A carriage return as the last byte held is not judged yet; a later scan, which starts
        // three bytes back, checks it once its next byte arrives.
        if (c == '\r' && i + 1 < m_buffer.size() && m_buffer[i + 1] != '\n')
            return 400;
    }
    return 0;
}

HttpRequestParser::State HttpRequestParser::parseHead(qsizetype headLength)
{
    // Splits the head, excluding its final blank line, into lines on CR LF; there is always at
    // least one entry, the request line.
    const QList<QByteArrayView> lines = [&] {
        QList<QByteArrayView> out;
        QByteArrayView rest(m_buffer.constData(), headLength);
        for (qsizetype at; (at = rest.indexOf("\r\n")) >= 0; rest = rest.sliced(at + 2))
            out.append(rest.first(at));
        out.append(rest);
        return out;
    }();

    // Request line: exactly "METHOD SP target SP HTTP/1.x".
    const QByteArrayView line = lines.front();
    const qsizetype sp1 = line.indexOf(' ');
    // Exactly two spaces are needed to find the three parts; a third space lands in the version
    // and fails there.
    const qsizetype sp2 = sp1 < 0 ? -1 : line.indexOf(' ', sp1 + 1);
    if (sp2 < 0)
        return fail(400, "malformed request line");
    const QByteArrayView method = line.first(sp1);
    const QByteArrayView target = line.sliced(sp1 + 1, sp2 - sp1 - 1);
    const QByteArrayView version = line.sliced(sp2 + 1);
    // An empty target, as with "GET  / HTTP/1.1", is refused here.
    if (!isToken(method) || target.isEmpty() || !isTarget(target))
        return fail(400, "malformed request line");
    if (target.front() != '/' && !(target == "*" && method == "OPTIONS"))
        return fail(400, "unsupported request target");
    if (version == "HTTP/1.1" || version == "HTTP/1.0") {
        // The last byte is '0' or '1', so minorVersion becomes 0 or 1.
        m_request.minorVersion = version.back() - '0';
    } else if (version.size() == 8 && version.startsWith("HTTP/") && version[6] == '.') {
        return fail(505, "unsupported http version");
    } else {
        return fail(400, "malformed request line");
    }
    m_request.method = method.toByteArray();
    m_request.target = target.toByteArray();

    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArrayView h = lines[i];
        // A line starting with a blank would continue the previous header, which is refused.
        if (h.startsWith(' ') || h.startsWith('\t'))
            return fail(400, "folded header line");
        const qsizetype colon = h.indexOf(':');
        // The name must be a token running up to the colon, so "X-A : 1" fails because of the
        // space; an empty name fails as well.
        if (colon < 0 || !isToken(h.first(colon)))
            return fail(400, "malformed header line");
        // Blanks around the value are trimmed before the value's characters are checked.
        const QByteArrayView value = trimSpaces(h.sliced(colon + 1));
        if (!isHeaderValue(value))
            return fail(400, "malformed header line");
        m_request.headers.append({h.first(colon).toByteArray(), value.toByteArray()});
    }

    const HttpHeaders &headers = m_request.headers;
    // Two Host headers give 400, while a request with none passes.
    if (countHeaders(headers, "host") > 1)
        return fail(400, "duplicate host header");
    if (countHeaders(headers, "transfer-encoding") > 0) {
        // Bodies must announce their length; a chunked sender can retry with one.
        return m_request.headerHasToken("transfer-encoding", "chunked")
            ? fail(411, "chunked body not supported")
            : fail(501, "transfer coding not supported");
    }
    m_bodyLength = 0;
    if (const int n = countHeaders(headers, "content-length"); n > 0) {
        const QByteArray text = findHeader(headers, "content-length");
        // Digits only, at most 18 of them, so the value fits a qint64 and signs, blanks and lists
        // like "1, 1" are refused.
        const bool digits = !text.isEmpty() && text.size() <= 18
            && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        // Repeated Content-Length headers are refused even when their values agree.
        if (n > 1 || !digits)
            return fail(400, "invalid content length");
        m_bodyLength = text.toLongLong();
        // The limit is inclusive: 16 bytes pass a limit of 16. With passOversizedBody the head is
        // handed over with an empty body, and m_bodySkipped makes the next feed() fail.
        if (m_bodyLength > m_limits.maxBodyBytes) {
            if (!m_limits.passOversizedBody)
                return fail(413, "request body too large");
            m_request.bodyTooLarge = true;
            m_bodySkipped = true;
            m_bodyLength = 0;
        }
    }
    // NeedMore tells parse() that the head succeeded and the body stage follows.
    return State::NeedMore;
}

QByteArray reasonPhrase(int status)
{
    // Searched linearly from the top; only the codes listed here have a phrase.
    static constexpr std::pair<int, const char *> kPhrases[] = {
        {101, "Switching Protocols"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {413, "Content Too Large"},
        {415, "Unsupported Media Type"},
        {421, "Misdirected Request"},
        {426, "Upgrade Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {505, "HTTP Version Not Supported"},
    };
    for (const auto &[code, phrase] : kPhrases) {
        if (code == status)
            return phrase;
    }
    // Unlisted codes give an empty phrase.
    return {};
}

} // namespace net
