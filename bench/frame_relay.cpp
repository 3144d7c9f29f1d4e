// One link of the reference chain beside the session window's input latency: passes native
// frames on unparsed, as the programs of the real input path pass them between them.
//
//   frame_relay pipe                 standard input to standard output
//   frame_relay send PORT            standard input to a TCP connection to 127.0.0.1:PORT
//   frame_relay receive PORT_FILE    listens on 127.0.0.1 (its port written to PORT_FILE),
//                                    accepts one connection and passes it to standard output
//   frame_relay receive PORT_FILE LOG  the same, appending each frame's body to LOG as one line
//   frame_relay record LOG           appends each frame's body to LOG as one line
//   frame_relay answer BYTES         answers each frame with a frame of BYTES bytes (the far
//                                    end of the file window's reference chain)
//
// Both ways, for round trips over the file chain's hops (each stands for one of its programs):
//   frame_relay parent PROGRAM ARGS...         standard input and output to a child's (the core
//                                              and its engine)
//   frame_relay dial PORT                      standard input and output to a TCP connection to
//                                              127.0.0.1:PORT (the client engine)
//   frame_relay listen PORT_FILE               the same over one accepted connection, its port
//                                              written to PORT_FILE (the host engine)
//   frame_relay answer SIZE PROGRAM ARGS...    answers each frame of its child with a frame of
//                                              SIZE bytes, or with the frame itself when SIZE is
//                                              0 (the host's program with its engine)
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

#include <poll.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

bool writeAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

// Bytes of one direction, passed on a whole frame at a time.
struct Direction
{
    int in;
    int out;
    std::string held;

    // Reads what is there and writes every frame it completes; false at the end or on failure.
    // With an answer, each frame is answered with it on answerFd instead of being passed on.
    bool pump(const std::string *answer = nullptr, int answerFd = -1)
    {
        char buffer[65536];
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n <= 0)
            return n < 0 && errno == EINTR;
        held.append(buffer, std::size_t(n));
        std::size_t at = 0;
        while (held.size() - at >= 4) {
            std::uint32_t length = 0;
            std::memcpy(&length, held.data() + at, 4); // little-endian, as this machine
            if (held.size() - at - 4 < length)
                break;
            const bool ok = answer ? writeAll(answerFd, answer->data(), answer->size())
                                   : writeAll(out, held.data() + at, 4 + length);
            if (!ok)
                return false;
            at += 4 + length;
        }
        held.erase(0, at);
        return true;
    }
};

// Passes frames both ways until either input ends.
int relayBoth(Direction there, Direction back)
{
    for (;;) {
        pollfd fds[2] = {{there.in, POLLIN, 0}, {back.in, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return fail("poll");
        }
        if ((fds[0].revents && !there.pump()) || (fds[1].revents && !back.pump()))
            return 0;
    }
}

struct Child
{
    pid_t pid = -1;
    int in = -1; // its standard input
    int out = -1; // its standard output
};

Child spawn(char **argv)
{
    int down[2];
    int up[2];
    Child child;
    if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0)
        return child;
    child.pid = ::fork();
    if (child.pid == 0) {
        ::dup2(down[0], 0);
        ::dup2(up[1], 1);
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    ::close(down[0]);
    ::close(up[1]);
    child.in = down[1];
    child.out = up[0];
    return child;
}

int endChild(Child &child, int code)
{
    ::close(child.in);
    ::close(child.out);
    if (child.pid > 0)
        ::waitpid(child.pid, nullptr, 0);
    return code;
}

// A frame of size bytes: a JSON object whose one text fills it.
std::string answerFrame(std::size_t size)
{
    std::string body = "{\"data\":\"";
    body.append(size > body.size() + 2 ? size - body.size() - 2 : 0, 'A');
    body += "\"}";
    const auto n = std::uint32_t(body.size());
    std::string frame(4, '\0');
    std::memcpy(frame.data(), &n, 4);
    return frame + body;
}

int answerChild(std::size_t size, Child child)
{
    // Without a size the child's frames go straight back to it.
    Direction fromChild {child.out, child.in, {}};
    const std::string fixed = answerFrame(size);
    const std::string *answer = size > 0 ? &fixed : nullptr;
    while (fromChild.pump(answer, child.in)) { }
    return endChild(child, 0);
}

// The two-way modes; -1 when mode is none of them.
int runBoth(const std::string &mode, int argc, char **argv)
{
    if (mode == "parent" && argc >= 3) {
        Child child = spawn(argv + 2);
        if (child.pid < 0)
            return fail("spawn");
        return endChild(child, relayBoth({0, child.in, {}}, {child.out, 1, {}}));
    }
    if (mode == "answer" && argc >= 4) {
        Child child = spawn(argv + 3);
        if (child.pid < 0)
            return fail("spawn");
        return answerChild(std::size_t(std::atol(argv[2])), child);
    }
    if (mode == "dial" && argc == 3) {
        const int s = connectTo(std::atoi(argv[2]));
        return s < 0 ? fail("connect") : relayBoth({0, s, {}}, {s, 1, {}});
    }
    if (mode == "listen" && argc == 3) {
        const int s = acceptOne(argv[2]);
        return s < 0 ? fail("accept") : relayBoth({0, s, {}}, {s, 1, {}});
    }
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (const int code = runBoth(mode, argc, argv); code >= 0)
        return code;
    int in = 0;
    int out = 1;
    bool record = false;
    long answer = -1;
    if (mode == "send" && argc == 3) {
        if ((out = connectTo(std::atoi(argv[2]))) < 0)
            return fail("connect");
    } else if (mode == "receive" && (argc == 3 || argc == 4)) {
        if ((in = acceptOne(argv[2])) < 0)
            return fail("accept");
        if (argc == 4) {
            if ((out = ::open(argv[3], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)) < 0)
                return fail("open");
            record = true;
        }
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
            "usage: frame_relay pipe | send PORT | receive PORT_FILE [LOG] | record LOG | "
            "answer BYTES | parent PROGRAM ARGS... | dial PORT | listen PORT_FILE | "
            "answer SIZE PROGRAM ARGS...\n");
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
