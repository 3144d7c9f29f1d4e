/*
 * Tests the copy-context reader on single engines: query and result build a request and its
 * expected answer for a given id, and send returns what the engine wrote back. The cases cover the
 * one-time ready answer to hello, the 100 ms spacing between admitted queries, dropping a query
 * while a result is still pending, texts that are claimed yet unanswered, texts left to other
 * readers, and an engine closed before its answer is written.
 */
#include "internal/agent/peer_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kHello = R"({"protocol":"tn-copy-context-v1","type":"hello"})";
const std::string kId = "0123456789abcdef0123456789abcdef";

std::string query(std::string_view id)
{
    // The id is spliced in raw, so tests can pass ids of the wrong length or case.
    return R"({"protocol":"tn-copy-context-v1","type":"query","id":")" + std::string(id) + "\"}";
}

std::string result(std::string_view id)
{
    // The expected answer echoes the id with the action copy, in the key order sendCopyFrame
    // writes.
    return R"({"protocol":"tn-copy-context-v1","type":"result","id":")" + std::string(id)
        + R"(","action":"copy"})";
}

TEST_F(PeerTest, CopyHelloIsAnsweredOnce)
{
    auto e = engine();
    // A hello carrying an id is ignored without setting the hello flag, so the plain hello after
    // it still gets ready.
    EXPECT_THAT(send(e, R"({"protocol":"tn-copy-context-v1","type":"hello","id":")" + kId + "\"}"),
        IsEmpty());
    EXPECT_THAT(
        send(e, kHello), ElementsAre(R"({"protocol":"tn-copy-context-v1","type":"ready"})"));
    EXPECT_THAT(send(e, kHello), IsEmpty());
    // Queries are answered whether or not a hello came first.
    auto other = engine();
    EXPECT_THAT(send(other, query(kId)), ElementsAre(result(kId)));
}

TEST_F(PeerTest, QueriesAreAdmittedAtLeast100msApart)
{
    auto e = engine();
    const std::string second(32, 'b');
    EXPECT_THAT(send(e, query(kId)), ElementsAre(result(kId)));
    // The first query was admitted at time 0; after 50 ms and then 99 ms a second one is still too
    // early, and at 100 ms it is admitted, since spacing counts from the last admitted query, not
    // from dropped ones.
    m_clock.advance(50ms);
    EXPECT_THAT(send(e, query(second)), IsEmpty());
    m_clock.advance(49ms);
    EXPECT_THAT(send(e, query(second)), IsEmpty());
    m_clock.advance(1ms);
    EXPECT_THAT(send(e, query(second)), ElementsAre(result(second)));
}

TEST_F(PeerTest, AQueryWhileAResultIsPendingIsDropped)
{
    auto e = engine();
    output(e).setOpen(false); // the engine does not take its input for now
    EngineTestAccess::receive(*e, query(kId));
    // 500 ms is well past the spacing, so the second query is dropped only because the first one
    // is still busy.
    m_clock.advance(500ms);
    EngineTestAccess::receive(*e, query(std::string(32, 'b')));
    EXPECT_TRUE(EngineTestAccess::copyBusy(*e));

    output(e).setOpen(true);
    // Once output takes input again, the first result comes out and busy is cleared; the dropped
    // second query never gets an answer.
    EngineTestAccess::settle(*e);
    EXPECT_THAT(output(e).take(), ElementsAre(result(kId)));
    EXPECT_FALSE(EngineTestAccess::copyBusy(*e));
    m_clock.advance(100ms);
    EXPECT_THAT(send(e, query(std::string(32, 'c'))), ElementsAre(result(std::string(32, 'c'))));
}

TEST_F(PeerTest, CopyFramesThatAreNoValidRequestsGetNoAnswer)
{
    auto e = engine();
    // Each is claimed but gets no answer: ids that are short, upper-case or too long, a missing or
    // numeric id, an action or unknown key in a query, a second object after the first, and the
    // host's own result and ready types.
    const std::string dropped[] = {
        query(kId.substr(1)),
        query("0123456789ABCDEF0123456789ABCDEF"),
        query(kId + "0"),
        R"({"protocol":"tn-copy-context-v1","type":"query"})",
        R"({"protocol":"tn-copy-context-v1","type":"query","id":")" + kId + R"(","action":"copy"})",
        R"({"protocol":"tn-copy-context-v1","type":"query","id":")" + kId + R"(","x":1})",
        R"({"protocol":"tn-copy-context-v1","type":"query","id":1})",
        query(kId) + R"({"protocol":"tn-copy-context-v1","type":"hello"})",
        R"({"protocol":"tn-copy-context-v1","type":"result","id":")" + kId + "\"}",
        R"({"protocol":"tn-copy-context-v1","type":"ready"})",
    };
    for (const std::string &text : dropped)
        EXPECT_THAT(send(e, text), IsEmpty()) << text;
    // None of them was admitted: a valid query is answered at once.
    EXPECT_THAT(send(e, query(kId) + " \n"), ElementsAre(result(kId)));
}

TEST_F(PeerTest, LongTextsAndOtherProtocolsAreLeftToTheOtherReaders)
{
    auto e = engine();
    std::string longHello = kHello;
    // 513 bytes is one over the limit, so the reader returns false before parsing; the padding
    // sits before the brace to keep the JSON valid.
    longHello.insert(longHello.size() - 1, 513 - longHello.size(), ' ');
    EXPECT_FALSE(EngineTestAccess::receiveCopyContext(*e, longHello));
    EXPECT_FALSE(
        EngineTestAccess::receiveCopyContext(*e, R"({"protocol":"tn-chat-v1","type":"hello"})"));
    EXPECT_FALSE(EngineTestAccess::receiveCopyContext(*e, kHello + "x")); // not one object
    EXPECT_THAT(output(e).take(), IsEmpty());
    // The state is untouched: the first real hello still gets ready.
    std::string fullHello = kHello;
    // 512 bytes is exactly the limit and is still read.
    fullHello.insert(fullHello.size() - 1, 512 - fullHello.size(), ' ');
    EXPECT_TRUE(EngineTestAccess::receiveCopyContext(*e, fullHello));
    EXPECT_THAT(
        output(e).take(), ElementsAre(R"({"protocol":"tn-copy-context-v1","type":"ready"})"));
}

TEST_F(PeerTest, AnAnswerToAClosedEngineIsDropped)
{
    auto e = engine();
    // Closed before the query arrives, the engine still claims it; no answer shows up in the
    // output, and busy ends up cleared.
    e->Close();
    EXPECT_TRUE(EngineTestAccess::receiveCopyContext(*e, query(kId)));
    EngineTestAccess::settle(*e);
    EXPECT_THAT(output(e).take(), IsEmpty());
    EXPECT_FALSE(EngineTestAccess::copyBusy(*e));
}

} // namespace
} // namespace agent
