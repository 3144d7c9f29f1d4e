/*
 * Checks that EncodeJingle output parses back to the same fields for all four actions, and that
 * ParseJingle refuses each broken or out-of-rule payload with the expected error text.
 */
#include "testbed/engine/jingle.h"

#include <gtest/gtest.h>

namespace testbed {
namespace {

// Sixty-four 'a' characters: the right length and all lower-case hex, so validToken accepts it.
const std::string kToken(64, 'a');

// A session-accept that passes every parser check; each refusal case starts from its encoding and
// alters one part.
JingleMessage accept()
{
    JingleMessage m;
    m.action = std::string(jingle::kSessionAccept);
    m.sid = "5f3a9c01";
    m.initiator = "client_000000000042";
    m.candidateHost = "127.0.0.1";
    m.candidatePort = 40123;
    m.candidateToken = kToken;
    return m;
}

TEST(Jingle, EveryActionSurvivesTheTrip)
{
    JingleMessage initiate;
    initiate.action = std::string(jingle::kSessionInitiate);
    initiate.sid = "abc123";
    initiate.initiator = "client_000000000042";
    JingleMessage terminate;
    terminate.action = std::string(jingle::kSessionTerminate);
    terminate.sid = "abc123";
    terminate.reason = "decline";
    JingleMessage info;
    info.action = std::string(jingle::kTransportInfo);
    info.sid = "abc123";
    info.sequence = 917;

    // The white space around each payload exercises trimming; fields a message leaves unset must
    // come back at their defaults, e.g. candidatePort 0 for all but the accept.
    for (const JingleMessage &m : {initiate, accept(), terminate, info}) {
        SCOPED_TRACE(m.action);
        const std::string text = EncodeJingle(m);
        ASSERT_EQ(text.front(), '<'); // what every relay checks
        auto parsed = ParseJingle("  \r\n" + text + "\n");
        ASSERT_TRUE(parsed) << parsed.error().text() << "\n" << text;
        EXPECT_EQ(parsed->action, m.action);
        EXPECT_EQ(parsed->sid, m.sid);
        EXPECT_EQ(parsed->initiator, m.initiator);
        EXPECT_EQ(parsed->candidatePort, m.candidatePort);
        EXPECT_EQ(parsed->candidateToken, m.candidateToken);
        EXPECT_EQ(parsed->reason, m.reason);
        EXPECT_EQ(parsed->sequence, m.sequence);
    }
}

TEST(Jingle, RefusesWhatItCannotTrust)
{
    // Replaces only the first occurrence of from, which each case takes from good's own text.
    auto replaced = [](std::string text, const std::string &from, const std::string &to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::string good = EncodeJingle(accept());
    struct Case
    {
        const char *name;
        std::string payload;
        const char *error;
    };
    // Each case breaks one rule: "cut short" drops the last three characters so the closing tag is
    // unfinished, and "two roots" opens a second iq at depth 0.
    const Case cases[] = {
        {"not xml", "hello", "jingle: malformed"},
        {"cut short", good.substr(0, good.size() - 3), "jingle: malformed"},
        {"two roots", good + good, "jingle: malformed"},
        {"no jingle element", "<iq xmlns=\"jabber:client\" type=\"set\"/>", "jingle: malformed"},
        {"foreign namespace", replaced(good, "urn:xmpp:jingle:1", "urn:other"),
            "jingle: malformed"},
        {"entity declaration", "<!DOCTYPE iq [<!ENTITY x \"y\">]>" + good, "jingle: malformed"},
        {"unknown action", replaced(good, "action=\"session-accept\"", "action=\"session-info\""),
            "jingle: unknown action"},
        {"sid with a dash", replaced(good, "sid=\"5f3a9c01\"", "sid=\"5f3a-c01\""),
            "jingle: bad sid"},
        {"candidate elsewhere", replaced(good, "127.0.0.1", "10.0.0.1"), "jingle: bad candidate"},
        {"port out of range", replaced(good, "40123", "70000"), "jingle: bad candidate"},
        {"short token", replaced(good, kToken, "abc"), "jingle: bad candidate"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = ParseJingle(c.payload);
        EXPECT_FALSE(parsed);
        // The error text is read only from a failed result; a wrongly accepted payload is reported
        // by EXPECT_FALSE alone.
        if (!parsed) {
            EXPECT_EQ(parsed.error().text(), c.error);
        }
    }
}

} // namespace
} // namespace testbed
