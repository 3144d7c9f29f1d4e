// One link of the reference chain beside the session window's input latency: passes native
// frames on unparsed, as the programs of the real input path pass them between them.
//
//   frame_relay pipe                 standard input to standard output
//   frame_relay send PORT            standard input to a TCP connection to 127.0.0.1:PORT
//   frame_relay receive PORT_FILE    listens on 127.0.0.1 (its port written to PORT_FILE),
//                                    accepts one connection and passes it to standard output
//   frame_relay record LOG           appends each frame's body to LOG as one line
//   frame_relay answer BYTES         answers each frame with a frame of BYTES bytes (the far
//                                    end of the file window's reference chain)
//
// A frame leaves in one write, so the TCP link carries it in one segment (as the engines'
// buffered sockets do). Ends at the end of its input.

#include "internal/base/atomic_file.h"
#include "internal/base/native_frame.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int fail(const char *what)
{
    std::perror(what);
    return 1;
}

sockaddr_in loopback(int port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(std::uint16_t(port));
    return address;
}

void noDelay(int socket)
{
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int connectTo(int port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return -1;
    noDelay(s);
    return s;
}

int acceptOne(const std::string &portFile)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0
        || ::listen(listener, 1) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return -1;
    if (!base::WritePrivateFile(portFile, std::to_string(ntohs(address.sin_port))))
        return -1;
    const int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (s >= 0)
        noDelay(s);
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    const std::string mode = argc > 1 ? argv[1] : "";
    int in = 0;
    int out = 1;
    bool record = false;
    long answer = -1;
    if (mode == "send" && argc == 3) {
        if ((out = connectTo(std::atoi(argv[2]))) < 0)
            return fail("connect");
    } else if (mode == "receive" && argc == 3) {
        if ((in = acceptOne(argv[2])) < 0)
            return fail("accept");
    } else if (mode == "record" && argc == 3) {
        if ((out = ::open(argv[2], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)) < 0)
            return fail("open");
        record = true;
    } else if (mode == "answer" && argc == 3) {
        answer = std::atol(argv[2]);
        if (answer < 0 || answer > (64 << 20))
            return 2;
    } else if (mode != "pipe") {
        std::fprintf(stderr,
            "usage: frame_relay pipe | send PORT | receive PORT_FILE | "
            "record LOG | answer BYTES\n");
        return 2;
    }
    base::FdReader reader(in);
    base::FdWriter writer(out);
    std::string frame;
    for (;;) {
        auto body = base::ReadNativeBody(reader);
        if (!body)
            return 0;
        const std::string_view text = body->text();
        frame.clear();
        if (answer >= 0) {
            const auto n = std::uint32_t(answer);
            for (int i = 0; i < 4; ++i)
                frame.push_back(char((n >> (8 * i)) & 0xFF));
            frame.append(std::size_t(answer), 'x');
        } else if (record) {
            frame.append(text).push_back('\n');
        } else {
            const auto n = std::uint32_t(text.size());
            for (int i = 0; i < 4; ++i)
                frame.push_back(char((n >> (8 * i)) & 0xFF));
            frame.append(text);
        }
        if (!writer.write(frame))
            return 1;
    }
}
