/*
 * Tests the controller activity reader through a session group: controllers are joined to a group,
 * some are also marked connected, and activity texts sent to their engines decide whose label the
 * group's controller shows. The fixture's join builds a hostSession for an engine and has the
 * group accept it, keeping it so TearDown can remove it again. The tests move a fake clock to
 * probe the 100 ms gate on repeated activity, check which texts the reader claims and which it
 * applies, and confirm that no engine ever writes output.
 */
#include "internal/agent/peer_test_support.h"
#include "internal/agent/session_group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace agent {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;

const std::string kActivity = R"({"protocol":"tn-controller-v1","type":"activity"})";

class ControllerActivityTest : public PeerTest
{
protected:
    std::shared_ptr<hostSession> join(const std::shared_ptr<Engine> &e, std::string name)
    {
        auto session = std::make_shared<hostSession>();
        session->engine = e;
        session->controllerName = std::move(name);
        session->controllerID = "client_000000000001";
        // Accepting only adds the session to the group; connecting is a separate call, which is
        // why the tests call connected afterwards and why a session can stay accepted but
        // unconnected.
        EXPECT_TRUE(group->accept(session, group->ownerStops()));
        m_sessions.push_back(session);
        return session;
    }

    void TearDown() override
    {
        // Every session this fixture joined is removed, connected or not, before the base
        // fixture's TearDown runs.
        for (const auto &session : m_sessions)
            group->remove(session);
        PeerTest::TearDown();
    }

    // The label is the text of the group's controller, the name of whichever controller is active.
    std::string label() const { return group->controller()->Text(); }

    // The group reads time from the fixture's clock, so advancing m_clock is what opens the
    // activity gate.
    std::shared_ptr<sessionGroup> group = sessionGroup::make({}, nullptr, &m_clock);
    std::vector<std::shared_ptr<hostSession>> m_sessions;
};

TEST_F(ControllerActivityTest, ActivityMakesTheControllerActive)
{
    auto a = engine();
    auto b = engine();
    auto waiting = engine();
    ASSERT_TRUE(group->connected({}, join(a, "Anna"), nullptr));
    ASSERT_TRUE(group->connected({}, join(b, "Bartek"), nullptr));
    join(waiting, "Celina"); // accepted, not yet connected
    // With no activity yet, the first connected controller is the active one.
    EXPECT_EQ(label(), "Anna");

    EXPECT_THAT(send(b, kActivity), IsEmpty()); // no answer
    EXPECT_EQ(label(), "Bartek");
    EXPECT_THAT(send(a, kActivity), IsEmpty());
    EXPECT_EQ(label(), "Anna");

    // Within 100 ms of its last accepted activity a controller changes nothing.
    m_clock.advance(99ms);
    // The second controller's last accepted activity was 99 ms ago, so the gate still holds and
    // the label stays.
    send(b, kActivity);
    EXPECT_EQ(label(), "Anna");
    m_clock.advance(1ms);
    // Now 100 ms have passed since the last accepted activity; the activity ignored at 99 ms did
    // not restart the interval, so this one is applied.
    send(b, kActivity);
    EXPECT_EQ(label(), "Bartek");

    // An unconnected session does not take the label.
    send(waiting, kActivity);
    EXPECT_EQ(label(), "Bartek");
}

TEST_F(ControllerActivityTest, WhatTheReaderClaimsAndApplies)
{
    auto a = engine();
    auto b = engine();
    ASSERT_TRUE(group->connected({}, join(a, "Anna"), nullptr));
    ASSERT_TRUE(group->connected({}, join(b, "Bartek"), nullptr));
    // Spaces go in before the closing brace so the JSON stays valid: longActivity ends up 513
    // bytes, one over the limit, and fullActivity exactly 512.
    std::string longActivity = kActivity;
    longActivity.insert(longActivity.size() - 1, 513 - longActivity.size(), ' ');
    std::string fullActivity = kActivity;
    fullActivity.insert(fullActivity.size() - 1, 512 - fullActivity.size(), ' ');

    // claimed is what receiveController returns and applied whether the label moved: an unknown
    // type is claimed but does nothing, keys match regardless of case and extra keys are ignored,
    // while a non-string type, another protocol version or text after the object is not claimed.
    const struct
    {
        std::string text;
        bool claimed;
        bool applied;
    } cases[] = {
        {R"({"protocol":"tn-controller-v1","type":"hello"})", true, false},
        {R"({"Protocol":"tn-controller-v1","TYPE":"activity","extra":[1]})", true, true},
        {fullActivity, true, true},
        {longActivity, false, false},
        {R"({"protocol":"tn-controller-v1","type":1})", false, false},
        {R"({"protocol":"tn-controller-v2","type":"activity"})", false, false},
        {kActivity + "{}", false, false},
    };
    for (const auto &c : cases) {
        // Anna is active and Bartek's activity gate is open before each case.
        m_clock.advance(100ms);
        ASSERT_TRUE(EngineTestAccess::receiveController(*a, kActivity));
        ASSERT_EQ(label(), "Anna");
        EXPECT_EQ(EngineTestAccess::receiveController(*b, c.text), c.claimed) << c.text;
        EXPECT_EQ(label(), c.applied ? "Bartek" : "Anna") << c.text;
    }
    // The protocol never answers, so neither engine wrote anything, whatever a case returned.
    EXPECT_THAT(output(a).take(), IsEmpty());
    EXPECT_THAT(output(b).take(), IsEmpty());
}

TEST_F(ControllerActivityTest, AnEngineOutsideAGroupIgnoresActivity)
{
    auto alone = engine();
    // An engine without a group still claims the text; only the group call is skipped.
    EXPECT_TRUE(EngineTestAccess::receiveController(*alone, kActivity));
    EXPECT_THAT(output(alone).take(), IsEmpty());
}

} // namespace
} // namespace agent
