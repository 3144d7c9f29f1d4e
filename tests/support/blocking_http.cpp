/*
 * Sends one HTTP/1.1 request to a loopback port and reads the whole answer without an event loop.
 * SendBlocking parses the origin into a scheme and port, opens a Channel (a socket with send and
 * receive time-outs, wrapped in TLS for https), writes the request with Connection: close and
 * reads until the peer closes. It then splits the raw bytes into status, headers and body. Every
 * failure is reported as text in the response's error, with the status left at 0.
 */
#include "tests/support/blocking_http.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace testsupport {

namespace {

// No host is kept: every connection goes to 127.0.0.1.
struct Target
{
    bool tls = false;
    int port = 0;
};

bool parseOrigin(const std::string &origin, Target &target)
{
    std::string rest;
    if (origin.rfind("https://", 0) == 0) {
        target.tls = true;
        rest = origin.substr(8);
    } else if (origin.rfind("http://", 0) == 0) {
        rest = origin.substr(7);
    } else {
        return false;
    }
    // The last colon is used, so only the text after it is the port.
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos)
        return false;
    target.port = std::atoi(rest.c_str() + colon + 1);
    return target.port > 0;
}

// A socket, optionally wrapped in TLS; closes both on destruction.
class Channel
{
public:
    // SSL_shutdown runs while the socket is still open, since it sends close_notify over it; the
    // SSL object is freed before its context.
    ~Channel()
    {
        if (m_ssl) {
            SSL_shutdown(m_ssl);
            SSL_free(m_ssl);
        }
        if (m_ctx)
            SSL_CTX_free(m_ctx);
        if (m_fd >= 0)
            ::close(m_fd);
    }

    std::string open(
        const Target &target, const std::string &caFile, std::chrono::milliseconds timeout)
    {
        // SOCK_CLOEXEC keeps the socket out of children the test starts.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return "socket failed";
        // The time-out is split into seconds and microseconds: 2500 ms gives 2 s and 500000 µs. It
        // bounds every blocking read and write, those of the TLS handshake included.
        timeval tv {static_cast<time_t>(timeout.count() / 1000),
            static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(target.port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A blocking connect; a port with no listener fails at once.
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            return "connect failed";
        if (!target.tls)
            return {};
        m_ctx = SSL_CTX_new(TLS_client_method());
        // Any failure returns its message; the destructor frees whatever was already made.
        if (!m_ctx || SSL_CTX_load_verify_locations(m_ctx, caFile.c_str(), nullptr) != 1)
            return "cannot load CA file " + caFile;
        // With SSL_VERIFY_PEER the handshake fails unless the server's chain leads to the CA file.
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
        m_ssl = SSL_new(m_ctx);
        if (!m_ssl)
            return "SSL_new failed";
        // The server's certificate must also name IP address 127.0.0.1.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), "127.0.0.1");
        SSL_set_fd(m_ssl, m_fd);
        if (SSL_connect(m_ssl) != 1)
            return "TLS handshake failed";
        return {};
    }

    bool writeAll(const std::string &bytes)
    {
        std::size_t done = 0;
        // Loops because send and SSL_write may take only part of the bytes; MSG_NOSIGNAL turns a
        // closed peer into an error instead of SIGPIPE.
        while (done < bytes.size()) {
            const long n = m_ssl
                ? SSL_write(m_ssl, bytes.data() + done, int(bytes.size() - done))
                : ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += std::size_t(n);
        }
        return true;
    }

    // Everything until the peer closes; false on a time-out or error.
    bool readAll(std::string &out)
    {
        char buf[16384];
        for (;;) {
            const long n
                = m_ssl ? SSL_read(m_ssl, buf, sizeof buf) : ::recv(m_fd, buf, sizeof buf, 0);
            if (n > 0) {
                out.append(buf, std::size_t(n));
                continue;
            }
            // recv returning 0 is the plain socket's orderly close.
            if (n == 0)
                return true;
            // A TLS peer that sent close_notify ended cleanly.
            if (m_ssl && SSL_get_error(m_ssl, int(n)) == SSL_ERROR_ZERO_RETURN)
                return true;
            // A peer that closes without close_notify still ended the response.
            return m_ssl && !out.empty();
        }
    }

private:
    int m_fd = -1;
    SSL_CTX *m_ctx = nullptr;
    SSL *m_ssl = nullptr;
};

} // namespace

std::string BlockingResponse::header(const std::string &name) const
{
    for (const auto &[key, value] : headers) {
        // Equal length plus strncasecmp gives case-insensitive equality; the first match in
        // received order wins.
        if (key.size() == name.size() && ::strncasecmp(key.c_str(), name.c_str(), key.size()) == 0)
            return value;
    }
    return {};
}

BlockingResponse SendBlocking(const BlockingRequest &request)
{
    BlockingResponse response;
    Target target;
    if (!parseOrigin(request.origin, target)) {
        response.error = "bad origin";
        return response;
    }
    std::string caFile = request.caFile;
#ifdef HALCYRA_TEST_CA_FILE
    // An empty caFile falls back to the CA file the build defines, when it defines one.
    if (caFile.empty())
        caFile = HALCYRA_TEST_CA_FILE;
#endif
    Channel channel;
    if (std::string error = channel.open(target, caFile, request.timeout); !error.empty()) {
        response.error = error;
        return response;
    }
    // Connection: close makes the server close after answering, which is how readAll knows the
    // response is complete.
    std::string out = request.method + " " + request.path + " HTTP/1.1\r\nHost: 127.0.0.1:"
        + std::to_string(target.port) + "\r\nConnection: close\r\n";
    for (const auto &[name, value] : request.headers)
        out += name + ": " + value + "\r\n";
    // Content-Length is sent for any body, and always for POST, PUT and PATCH, as 0 when the body
    // is empty.
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT"
        || request.method == "PATCH")
        out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    out += "\r\n" + request.body;
    std::string in;
    if (!channel.writeAll(out) || !channel.readAll(in)) {
        response.error = "no answer";
        return response;
    }
    const auto headEnd = in.find("\r\n\r\n");
    // Only an HTTP/1.1 status line with a complete head is accepted.
    if (in.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos) {
        response.error = "not an HTTP answer";
        return response;
    }
    // Offset 9 skips "HTTP/1.1 "; atoi stops at the space, so "200 OK" gives 200.
    response.status = std::atoi(in.c_str() + 9);
    // Header lines start after the status line and end at the blank line.
    std::size_t line = in.find("\r\n") + 2;
    while (line < headEnd) {
        const std::size_t end = in.find("\r\n", line);
        const std::string h = in.substr(line, end - line);
        const auto colon = h.find(':');
        if (colon != std::string::npos) {
            // Leading spaces of a value are dropped, trailing ones kept; a line without a colon is
            // skipped.
            const auto valueStart = h.find_first_not_of(' ', colon + 1);
            response.headers.emplace_back(h.substr(0, colon),
                valueStart == std::string::npos ? std::string() : h.substr(valueStart));
        }
        line = end + 2;
    }
    // The body is every byte after the blank line; no Content-Length check or chunked decoding is
    // done.
    response.body = in.substr(headEnd + 4);
    return response;
}

} // namespace testsupport
