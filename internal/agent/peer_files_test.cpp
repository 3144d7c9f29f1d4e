/*
 * Tests the file protocol ("zr-files-v1") as an engine serves it: only a hello calls the session
 * factory, requests without a session are answered UNAVAILABLE, 500 requests fill a one-second
 * window of the fake clock, and failures reach the diagnostic queue once per window with their
 * count. Each test makes a connected engine through PeerTest, hands it texts with send() and reads
 * back what the engine wrote. m_filesMade counts calls to the factory, and a non-empty m_fileError
 * makes them fail.
 */
#include "internal/agent/peer_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Failure = std::tuple<std::string, std::string, std::int64_t>;

// Leaves "path" out when it is empty, as a hello has none.
std::string fileRequest(int id, std::string_view op, std::string_view path = {})
{
    base::json::Value request {{"protocol", "zr-files-v1"}, {"id", id}, {"op", op}};
    if (!path.empty())
        request["path"] = path;
    return base::json::Encode(request);
}

// Expects exactly one answer; with any other count, or text that does not parse, the test fails
// and an empty value comes back.
base::json::Value answer(const std::vector<std::string> &texts)
{
    EXPECT_EQ(texts.size(), 1u);
    if (texts.size() != 1)
        return {};
    auto parsed = base::json::Parse(texts[0]);
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : base::json::Value {};
}

TEST_F(PeerTest, FileRequestsGoToTheSessionMadeByTheFirstHello)
{
    sessionfiles::testing::writeFile(m_home / "note.txt", "hi");
    auto e = engine();

    // With no session yet, the list fails UNAVAILABLE and the factory is not called.
    EXPECT_THAT(send(e, fileRequest(1, "list", ".")),
        ElementsAre(
            R"({"protocol":"zr-files-v1","id":1,"ok":false,"error":"UNAVAILABLE","platform":"linux"})"));
    EXPECT_EQ(m_filesMade, 0);

    const base::json::Value hello = answer(send(e, fileRequest(2, "hello")));
    EXPECT_EQ(hello["id"], 2);
    EXPECT_EQ(hello["ok"], true);
    EXPECT_EQ(hello["root"], m_home.string());
    // A second hello reuses the session, so the factory count stays at 1.
    EXPECT_EQ(answer(send(e, fileRequest(3, "hello")))["ok"], true);
    EXPECT_EQ(m_filesMade, 1);

    const base::json::Value listed = answer(send(e, fileRequest(4, "list", ".")));
    ASSERT_EQ(listed["entries"].size(), 1u);
    EXPECT_EQ(listed["entries"][0]["name"], "note.txt");

    // The session's own codes reach the controller; the diagnostic queue gets public ones only.
    EXPECT_EQ(answer(send(e, fileRequest(5, "list", "missing")))["error"], "NOT_FOUND");
    EXPECT_EQ(answer(send(e, fileRequest(6, "list", "../x")))["error"], "INVALID_REQUEST");
    EXPECT_EQ(answer(send(e, fileRequest(7, "frobnicate")))["error"], "INVALID_REQUEST");
    // diagnostics() sorts the tuples. The UNAVAILABLE answer to request 1 and the INVALID_REQUEST
    // answer to request 6 are both recorded as file.list FILE_OPERATION_FAILED. They show count 1
    // because repeats in a window are only counted until the next window records them.
    EXPECT_THAT(diagnostics(),
        ElementsAre(Failure {"file.list", "FILE_OPERATION_FAILED", 1},
            Failure {"file.list", "NOT_FOUND", 1},
            Failure {"file.unknown", "FILE_OPERATION_FAILED", 1}));
}

TEST_F(PeerTest, ASessionThatCannotBeMadeIsTriedAgainByTheNextHello)
{
    m_fileError = "no interactive session";
    auto e = engine();
    EXPECT_EQ(answer(send(e, fileRequest(1, "hello")))["error"], "UNAVAILABLE");
    // A list does not retry the factory; only the failed hello called it.
    EXPECT_EQ(answer(send(e, fileRequest(2, "list", ".")))["error"], "UNAVAILABLE");
    EXPECT_EQ(m_filesMade, 1); // only a hello makes one

    // With the error cleared, the next hello makes the session.
    m_fileError.clear();
    EXPECT_EQ(answer(send(e, fileRequest(3, "hello")))["ok"], true);
    EXPECT_EQ(m_filesMade, 2);
    EXPECT_THAT(diagnostics(),
        ElementsAre(Failure {"file.hello", "FILE_OPERATION_FAILED", 1},
            Failure {"file.list", "FILE_OPERATION_FAILED", 1}));
}

TEST_F(PeerTest, AtMostFiveHundredFileRequestsAreServedPerSecond)
{
    auto e = engine();
    ASSERT_EQ(answer(send(e, fileRequest(1, "hello")))["ok"], true);
    // The hello used one slot, so ids 2 to 500 fill the window's 500 exactly.
    for (int id = 2; id <= 500; ++id)
        ASSERT_EQ(answer(send(e, fileRequest(id, "list", ".")))["ok"], true) << id;
    m_clock.advance(999ms);
    // Refused requests, a hello too, still count in the window.
    for (int id = 501; id <= 503; ++id) {
        // A refused hello gets the same RATE_LIMITED answer and does not call the factory.
        EXPECT_THAT(send(e, fileRequest(id, "hello")),
            ElementsAre(R"({"protocol":"zr-files-v1","id":)" + std::to_string(id)
                + R"(,"ok":false,"error":"RATE_LIMITED","platform":"linux"})"));
    }
    m_clock.advance(1ms); // a whole second since the window began
    EXPECT_EQ(answer(send(e, fileRequest(504, "list", ".")))["ok"], true);
    // Only the first hello made a session; the refused ones made none.
    EXPECT_EQ(m_filesMade, 1);
}

TEST_F(PeerTest, FailuresAreRecordedOncePerWindowWithTheirCount)
{
    auto e = engine();
    // Without a session every request fails; beyond the first 500 they are rate limited.
    for (int id = 1; id <= 600; ++id)
        send(e, fileRequest(id, "list", "."));
    // Only the first failure of each kind is in the queue yet.
    EXPECT_THAT(diagnostics(),
        ElementsAre(Failure {"file.list", "FILE_OPERATION_FAILED", 1},
            Failure {"file.list", "RATE_LIMITED", 1}));

    // The next window records the repeats the last one counted.
    m_clock.advance(1s);
    // The first request of the new window records the counts of the last one: 500 UNAVAILABLE
    // failures and 100 refusals.
    send(e, fileRequest(601, "read-open", "x"));
    EXPECT_THAT(diagnostics(),
        ElementsAre(Failure {"file.list", "FILE_OPERATION_FAILED", 500},
            Failure {"file.list", "RATE_LIMITED", 100},
            Failure {"file.read-open", "FILE_OPERATION_FAILED", 1}));

    // Closing the engine records what its last window counted.
    send(e, fileRequest(602, "read-open", "x"));
    send(e, fileRequest(603, "read-open", "x"));
    // Three read-open failures were counted in the last window. After Close the queue shows one
    // read-open entry with count 3.
    e->Close();
    EXPECT_THAT(diagnostics(),
        ElementsAre(Failure {"file.list", "FILE_OPERATION_FAILED", 500},
            Failure {"file.list", "RATE_LIMITED", 100},
            Failure {"file.read-open", "FILE_OPERATION_FAILED", 3}));
}

TEST_F(PeerTest, ClosingTheEngineEndsItsFileSession)
{
    auto e = engine();
    ASSERT_EQ(answer(send(e, fileRequest(1, "hello")))["ok"], true);
    // Beginning an upload of 10 bytes makes a temporary file that leftovers() can see.
    base::json::Value begin {{"protocol", "zr-files-v1"}, {"id", 2}, {"op", "begin"},
        {"path", "upload.bin"}, {"size", 10}};
    ASSERT_EQ(answer(send(e, base::json::Encode(begin)))["ok"], true);
    ASSERT_EQ(leftovers().size(), 1u); // the upload's temporary file

    e->Close();
    EXPECT_THAT(leftovers(), IsEmpty());
    // After Close the engine writes nothing in answer.
    EXPECT_THAT(send(e, fileRequest(3, "list", ".")), IsEmpty());
}

} // namespace
} // namespace agent
