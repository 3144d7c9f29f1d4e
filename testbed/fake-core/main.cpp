// fake-core: speaks the core's framing on standard input and output and answers from a script
// given as JSON in the environment variable HALCYRA_FAKE_CORE:
//
//   {"ready": true,            first frame {"type":"ready","protocol":1,"server",...,"argv",
//                              "cwd","pid","child"} (default true)
//    "onEnd": "exit",          at the end of input: "exit" (code 0) or "ignore" (keep running)
//    "spawnChild": false,      start a sleeping child in our process group, its pid in "child"
//    "commands": {"<command>": [step, ...]},
//    "default": "echo",        commands without steps: "echo" ({"id","result":{"command",
//                              "request"}}) or "silent" (no answer)
//    "log": "<file>"}          each request frame appended to the file, one JSON line each,
//                              before it is answered
//
// Steps, in order: {"reply": {...}} writes the object with "id" set (plus "idOffset" to
// answer an earlier request, or "replyTo": "<command>" to answer that command's latest
// request whatever came between), {"event": {...}} writes the object as it is,
// {"raw": "<hex>"} writes bytes as they are, {"exit": n} ends with code n. A step with
// "call": n runs only for the command's nth request (from 1). A command whose steps hold no
// reply gets no answer.

#include "internal/base/io.h"
#include "internal/base/json.h"
#include "internal/base/native_frame.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using base::json::Value;

std::string fromHex(const std::string &hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

[[noreturn]] void sleepForever()
{
    for (;;)
        ::pause();
}

// The start-up line: what the application passed, so tests can check how it was started.
bool writeReady(base::FdWriter &out, int argc, char **argv, pid_t child)
{
    Value argvList = Value::array();
    for (int i = 0; i < argc; ++i)
        argvList.push_back(argv[i]);
    char cwd[4096] = {};
    if (!::getcwd(cwd, sizeof cwd))
        cwd[0] = '\0';
    Value ready = {{"type", "ready"}, {"protocol", 1}, {"argv", argvList}, {"cwd", cwd},
        {"pid", static_cast<double>(::getpid())}, {"child", static_cast<double>(child)}};
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--server")
            ready["server"] = argv[i + 1];
    }
    return base::WriteNative(out, ready).has_value();
}

// Plays one command's scripted steps for its call-th request; an exit status ends the program.
std::optional<int> runSteps(base::FdWriter &out, const Value &steps, double id, double call,
    const std::map<std::string, double> &latest)
{
    for (const Value &step : steps) {
        if (step.contains("call") && step.value("call", 0.0) != call)
            continue;
        if (step.contains("reply")) {
            Value reply = step["reply"];
            reply["id"] = id + step.value("idOffset", 0.0);
            if (step.contains("replyTo")) {
                auto it = latest.find(step["replyTo"].get<std::string>());
                if (it == latest.end())
                    continue;
                reply["id"] = it->second;
            }
            if (!base::WriteNative(out, reply))
                return 1;
        } else if (step.contains("event")) {
            if (!base::WriteNative(out, step["event"]))
                return 1;
        } else if (step.contains("raw")) {
            if (!out.write(fromHex(step["raw"].get<std::string>())))
                return 1;
        } else if (step.contains("exit")) {
            return static_cast<int>(step["exit"].get<double>());
        }
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    Value script = Value::object();
    if (const char *text = std::getenv("HALCYRA_FAKE_CORE")) {
        auto parsed = base::json::ParseObject(text);
        if (!parsed) {
            std::fprintf(stderr, "fake-core: bad script\n");
            return 3;
        }
        script = std::move(*parsed);
    }
    base::FdReader in(0);
    base::FdWriter out(1);

    pid_t child = -1;
    if (script.value("spawnChild", false)) {
        child = ::fork();
        if (child == 0)
            sleepForever();
    }

    if (script.value("ready", true) && !writeReady(out, argc, argv, child))
        return 1;

    std::FILE *log = nullptr;
    if (const std::string path = script.value("log", std::string()); !path.empty()) {
        log = std::fopen(path.c_str(), "a");
        if (!log) {
            std::fprintf(stderr, "fake-core: cannot open the log\n");
            return 3;
        }
    }
    const Value commands = script.value("commands", Value::object());
    const bool echo = script.value("default", std::string("echo")) == "echo";
    std::map<std::string, double> calls;
    std::map<std::string, double> latest; // each command's latest request id
    for (;;) {
        auto frame = base::ReadNative(in);
        if (!frame) {
            if (script.value("onEnd", std::string("exit")) == "ignore")
                sleepForever();
            return frame.error().kind() == base::ErrorKind::EndOfStream ? 0 : 1;
        }
        if (log) {
            const std::string line = base::json::Encode(*frame) + "\n";
            std::fwrite(line.data(), 1, line.size(), log);
            std::fflush(log);
        }
        const double id = frame->value("id", 0.0);
        const std::string command = frame->value("command", std::string());
        latest[command] = id;
        auto steps = commands.find(command);
        if (steps == commands.end()) {
            if (echo) {
                Value reply
                    = {{"id", id}, {"result", Value {{"command", command}, {"request", *frame}}}};
                if (!base::WriteNative(out, reply))
                    return 1;
            }
            continue;
        }
        const double call = ++calls[command];
        if (const std::optional<int> exit = runSteps(out, *steps, id, call, latest))
            return *exit;
    }
}
