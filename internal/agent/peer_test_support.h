#pragma once

// Tests of the host engine's peer protocols drive an Engine that has no process: what it writes
// on the engine's standard input goes to a PeerOutput, and the test hands it the controller's
// texts as the event reader would, on the test's thread.

#include "internal/agent/engine.h"
#include "internal/agent/peer_text.h"
#include "internal/base/clock.h"
#include "internal/base/io.h"
#include "internal/base/json.h"
#include "internal/base/native_frame.h"
#include "internal/clientdiag/queue.h"
#include "internal/platform/pointer_hooks_fake.h"
#include "internal/pointercontrol/manager.h"
#include "internal/sessionfiles/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace agent {

// The engine's standard input as the test sees it: the peer texts written, in order. A closed
// gate holds every write until it is opened. Thread-safe.
class PeerOutput
{
public:
    base::Status write(std::string_view bytes)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_open; });
        m_bytes.append(bytes);
        m_changed.notify_all();
        return {};
    }

    // The data of every peer text frame written so far; a frame of another kind is a failure.
    std::vector<std::string> texts() const
    {
        std::string bytes;
        {
            std::lock_guard lock(m_mutex);
            bytes = m_bytes;
        }
        std::vector<std::string> out;
        base::StringReader reader(std::move(bytes));
        for (;;) {
            auto frame = base::ReadNative(reader);
            if (!frame)
                break;
            if (frame->value("type", "") != "skillBridgeSend" || !(*frame)["data"].is_string())
                out.push_back("unexpected frame " + base::json::Encode(*frame));
            else
                out.push_back((*frame)["data"].get<std::string>());
        }
        return out;
    }

    // The texts written since the last call.
    std::vector<std::string> take()
    {
        std::vector<std::string> all = texts();
        std::vector<std::string> fresh(
            all.begin() + std::ptrdiff_t(std::min(m_taken, all.size())), all.end());
        m_taken = all.size();
        return fresh;
    }

    void setOpen(bool open)
    {
        std::lock_guard lock(m_mutex);
        m_open = open;
        m_changed.notify_all();
    }

    // Waits (a bounded time, for a thread of the engine) until count texts have been written
    // since the last take().
    bool waitTexts(std::size_t count) const
    {
        for (int i = 0; i < 1000; ++i) {
            if (texts().size() >= m_taken + count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_bytes;
    bool m_open = true;
    std::size_t m_taken = 0;
};

struct EngineTestAccess
{
    // An engine whose session folder would be stateFolder/native-test, so that its diagnostic
    // queue is stateFolder/diagnostics-auto.
    static std::shared_ptr<Engine> make(PeerOutput &output, const std::string &stateFolder,
        EngineOptions options = {}, std::string deviceId = "123456789012")
    {
        auto engine = Engine::make({}, options, stateFolder + "/native-test", deviceId);
        struct Input final : base::ByteWriter
        {
            PeerOutput *output;
            base::Status write(std::string_view bytes) override { return output->write(bytes); }
        };
        auto input = std::make_unique<Input>();
        input->output = &output;
        engine->m_input = std::move(input);
        return engine;
    }

    // The engine reports a connected controller.
    static void connect(Engine &engine) { engine.m_connected.fire(); }
    // One text from the controller, as the event reader hands it on.
    static void receive(Engine &engine, std::string_view text) { engine.receiveChat(text); }
    static bool receiveCopyContext(Engine &engine, std::string_view text)
    {
        return engine.receiveCopyContext(PeerText(text));
    }
    static bool receiveController(Engine &engine, std::string_view text)
    {
        return engine.receiveController(PeerText(text));
    }
    // Waits for the copy-context answer in flight, if any.
    static void settle(Engine &engine)
    {
        if (engine.m_copyTask.joinable())
            engine.m_copyTask.join();
    }
    static bool copyBusy(Engine &engine)
    {
        std::lock_guard lock(engine.m_copyContext.mu);
        return engine.m_copyContext.busy;
    }
};

// Engines over a private temporary tree: the file sessions they make work in its home folder
// (see sessionfiles' SessionTest), their diagnostic queue is state/diagnostics-auto, and their
// pointer managers use fake hooks. Time stands still unless the test moves the clock.
class PeerTest : public sessionfiles::testing::SessionTest
{
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        m_state = m_base / "state";
        std::filesystem::create_directories(m_state);
    }

    void TearDown() override
    {
        for (const auto &engine : m_engines)
            engine->Close();
        m_engines.clear();
        // One pointer manager may be active per process: let this test's go before the next.
        for (int i = 0; i < 1000 && pointercontrol::ActiveState().active; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(pointercontrol::ActiveState().active);
        SessionTest::TearDown();
    }

    EngineOptions options()
    {
        EngineOptions o;
        o.clock = &m_clock;
        o.fileSessions = [this]() -> base::Result<std::unique_ptr<sessionfiles::Session>> {
            ++m_filesMade;
            if (!m_fileError.empty())
                return base::fail(m_fileError);
            return sessionfiles::New(m_services);
        };
        o.pointers = pointers();
        o.clipboardText = [] { return std::optional<std::string>(); }; // never the real one
        return o;
    }

    PointerFactory pointers()
    {
        return [this](base::CancellationToken context, pointercontrol::Callback callback)
                   -> base::Result<std::shared_ptr<pointercontrol::Manager>> {
            ++m_pointersMade;
            if (!m_pointerError.empty())
                return base::fail(m_pointerError);
            return pointercontrol::Manager::New(std::move(context), std::move(callback), m_hooks);
        };
    }

    // A new engine writing to a new output; connected unless told otherwise.
    std::shared_ptr<Engine> engine(bool connected = true) { return engine(options(), connected); }
    std::shared_ptr<Engine> engine(EngineOptions o, bool connected = true)
    {
        PeerOutput &output = m_outputs.emplace_back();
        auto e = EngineTestAccess::make(output, m_state.string(), std::move(o));
        if (connected)
            EngineTestAccess::connect(*e);
        m_engines.push_back(e);
        m_outputOf[e.get()] = &output;
        return e;
    }

    PeerOutput &output(const std::shared_ptr<Engine> &e) { return *m_outputOf.at(e.get()); }
    // Hands the text to the engine's dispatch and returns what it wrote in answer (a
    // copy-context result included).
    std::vector<std::string> send(const std::shared_ptr<Engine> &e, std::string_view text)
    {
        EngineTestAccess::receive(*e, text);
        EngineTestAccess::settle(*e);
        return output(e).take();
    }

    // What the engines recorded in the host's diagnostic queue, as (operation, code, count).
    std::vector<std::tuple<std::string, std::string, std::int64_t>> diagnostics()
    {
        clientdiag::Queue queue((m_state / "diagnostics-auto").string(), m_clock);
        std::vector<std::tuple<std::string, std::string, std::int64_t>> out;
        for (const clientdiag::Event &event : queue.Pending()) {
            EXPECT_EQ(event.component, "files");
            EXPECT_EQ(event.deviceId, "123456789012");
            out.emplace_back(event.operation, event.code, event.count);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    std::filesystem::path m_state;
    base::FakeClock m_clock;
    platform::FakePointerHooks m_hooks;
    int m_filesMade = 0;
    std::string m_fileError;
    int m_pointersMade = 0;
    std::string m_pointerError;
    std::deque<PeerOutput> m_outputs;
    std::map<const Engine *, PeerOutput *> m_outputOf;
    std::vector<std::shared_ptr<Engine>> m_engines;
};

} // namespace agent
