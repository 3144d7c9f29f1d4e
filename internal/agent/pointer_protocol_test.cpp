/*
 * Tests the pointer protocol ("tn-pointer-v1"). An engine outside a group makes its own manager
 * through PeerTest's factory on its first hello. A set is answered with ready, while the manager's
 * state event arrives on its own thread. Texts that are too long or are not requests are dropped.
 * Engines in one group share the manager made by the group's factory. Checks of manager events
 * wait with waitTake and match without regard to order, because the two frames may arrive either
 * way round.
 */
#include "internal/agent/peer_test_support.h"
#include "internal/agent/session_group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

const std::string kHello = R"({"protocol":"tn-pointer-v1","type":"hello"})";

// Builds the same value shape the engine encodes, so the texts can be compared as strings.
std::string ready(bool supported, bool local, bool remote)
{
    return base::json::Encode(base::json::Value {{"protocol", "tn-pointer-v1"}, {"type", "ready"},
        {"supported", supported}, {"local_blocked", local}, {"remote_blocked", remote}});
}

std::string state(bool local, bool remote)
{
    return base::json::Encode(base::json::Value {{"protocol", "tn-pointer-v1"}, {"type", "state"},
        {"local_blocked", local}, {"remote_blocked", remote}});
}

std::string set(bool local)
{
    return base::json::Encode(base::json::Value {
        {"protocol", "tn-pointer-v1"}, {"type", "set"}, {"local_blocked", local}});
}

// Everything the engine wrote until count texts are there (the manager's events arrive from
// its own thread).
std::vector<std::string> waitTake(PeerOutput &output, std::size_t count)
{
    EXPECT_TRUE(output.waitTexts(count));
    return output.take();
}

TEST_F(PeerTest, AnEngineWithoutAGroupHasAManagerOfItsOwn)
{
    auto e = engine();
    // Nothing to set before a manager exists.
    EXPECT_THAT(send(e, set(true)), ElementsAre(ready(false, false, false)));
    EXPECT_EQ(m_pointersMade, 0);

    EXPECT_THAT(send(e, kHello), ElementsAre(ready(true, false, false)));
    // A second hello reuses the manager.
    EXPECT_THAT(send(e, kHello), ElementsAre(ready(true, false, false)));
    EXPECT_EQ(m_pointersMade, 1);

    // set answers ready with the new state; the manager's state event follows on its own.
    EngineTestAccess::receive(*e, set(true));
    EXPECT_THAT(
        waitTake(output(e), 2), UnorderedElementsAre(ready(true, true, false), state(true, false)));
    // While the local pointer is blocked, the fake hook's sendMouse returns true. Once the block
    // is lifted below, it returns false.
    EXPECT_TRUE(m_hooks.sendMouse(platform::kMouseMove, {.x = 1, .y = 2, .time = 500}));

    // remote_blocked is the host's owner's to decide: the frame's value changes nothing.
    EngineTestAccess::receive(*e,
        R"({"protocol":"tn-pointer-v1","type":"set","local_blocked":false,"remote_blocked":true})");
    // The request's remote_blocked is true, yet ready and the state event both carry false.
    EXPECT_THAT(waitTake(output(e), 2),
        UnorderedElementsAre(ready(true, false, false), state(false, false)));

    // The host's pointer moves reach the controller.
    EXPECT_FALSE(m_hooks.sendMouse(platform::kMouseMove, {.x = 5, .y = -7, .time = 1000}));
    EXPECT_THAT(waitTake(output(e), 1),
        ElementsAre(R"({"protocol":"tn-pointer-v1","type":"position","x":5,"y":-7})"));

    // The manager ends with the engine.
    e->Close();
    // The hooks are removed after Close on the manager's side, so this waits up to about five
    // seconds.
    for (int i = 0; i < 1000 && m_hooks.installed(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(m_hooks.installed());
    // A frame sent after Close writes nothing.
    e->pointerFrame(base::json::Value {{"type", "state"}});
    EXPECT_THAT(output(e).take(), IsEmpty());
}

TEST_F(PeerTest, AManagerThatCannotBeMadeIsTriedAgain)
{
    m_pointerError = "POINTER_MONITOR_BUSY";
    auto e = engine();
    EXPECT_THAT(send(e, kHello), ElementsAre(ready(false, false, false)));
    // The failed hello left no manager, so set still reports it unsupported and does not call the
    // factory.
    EXPECT_THAT(send(e, set(true)), ElementsAre(ready(false, false, false)));
    m_pointerError.clear();
    EXPECT_THAT(send(e, kHello), ElementsAre(ready(true, false, false)));
    // One call per hello: the failed one and the retry.
    EXPECT_EQ(m_pointersMade, 2);
}

TEST_F(PeerTest, PointerTextsThatAreNoRequestsAreDropped)
{
    auto e = engine();
    std::string longHello = kHello;
    // Pads with spaces before the closing brace to 1025 bytes, one over the limit. fullHello is
    // padded to exactly 1024 and is served.
    longHello.insert(longHello.size() - 1, 1025 - longHello.size(), ' ');
    std::string fullHello = kHello;
    fullHello.insert(fullHello.size() - 1, 1024 - fullHello.size(), ' ');
    // Each text is claimed by the protocol but dropped: too long, an extra key under strict
    // decoding, a type that is no request, a string where a flag belongs, and no type.
    const std::string dropped[] = {
        longHello,
        R"({"protocol":"tn-pointer-v1","type":"hello","id":"x"})",
        R"({"protocol":"tn-pointer-v1","type":"state","local_blocked":true})",
        R"({"protocol":"tn-pointer-v1","type":"set","local_blocked":"yes"})",
        R"({"protocol":"tn-pointer-v1"})",
    };
    for (const std::string &text : dropped)
        EXPECT_THAT(send(e, text), IsEmpty()) << text;
    // No dropped text, not even the long hello, reached the factory.
    EXPECT_EQ(m_pointersMade, 0);
    EXPECT_THAT(send(e, fullHello), ElementsAre(ready(true, false, false)));
}

TEST_F(PeerTest, TheControllersOfAGroupShareOneManager)
{
    int made = 0;
    auto group = sessionGroup::make(
        {}, [&](base::CancellationToken context, pointercontrol::Callback callback) {
            ++made;
            return pointercontrol::Manager::New(std::move(context), std::move(callback), m_hooks);
        });
    auto a = engine();
    auto b = engine();
    std::vector<std::shared_ptr<hostSession>> sessions;
    for (const auto &e : {a, b}) {
        auto session = std::make_shared<hostSession>();
        session->engine = e;
        // Accepting with the current ownerStops() succeeds and joins the engine to the group.
        ASSERT_TRUE(group->accept(session, group->ownerStops()));
        sessions.push_back(session);
    }

    EXPECT_THAT(send(a, kHello), ElementsAre(ready(true, false, false)));
    EXPECT_THAT(send(b, kHello), ElementsAre(ready(true, false, false)));
    EXPECT_EQ(made, 1);
    EXPECT_EQ(m_pointersMade, 0); // an engine's own factory is not used in a group

    // One controller's set reaches both; the setter also gets ready.
    EngineTestAccess::receive(*a, set(true));
    EXPECT_THAT(
        waitTake(output(a), 2), UnorderedElementsAre(ready(true, true, false), state(true, false)));
    // b gets only the broadcast state event; ready goes to the setter alone.
    EXPECT_THAT(waitTake(output(b), 1), ElementsAre(state(true, false)));

    // Removing the last member stops the manager, which TearDown needs before it checks that none
    // is active.
    for (const auto &session : sessions)
        group->remove(session);
}

} // namespace
} // namespace agent
