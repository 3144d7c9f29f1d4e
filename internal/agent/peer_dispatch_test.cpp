/*
 * Tests the engine's peer dispatch by feeding texts through the fixture's send helper and
 * comparing what the engine writes back, along with the fixture's counters m_filesMade and
 * m_pointersMade. The first two tests check the gate in receiveChat: nothing passes before the
 * controller is connected or after Close. The table test runs every row against one engine in
 * order, so state left by earlier rows shapes later answers. The last test checks the peerProtocol
 * probe on its own.
 */
#include "internal/agent/peer_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kChatHello = R"({"protocol":"tn-chat-v1","type":"hello"})";
const std::string kPointerHello = R"({"protocol":"tn-pointer-v1","type":"hello"})";
const std::string kCopyHello = R"({"protocol":"tn-copy-context-v1","type":"hello"})";
const std::string kFileHello = R"({"protocol":"zr-files-v1","id":1,"op":"hello"})";
const std::string kActivity = R"({"protocol":"tn-controller-v1","type":"activity"})";
const std::string kPasteHello = R"({"protocol":"tn-clipboard-ready-v1","type":"hello"})";

const std::string kChatReady = R"({"protocol":"tn-chat-v1","type":"ready"})";
const std::string kChatClearReady = R"({"protocol":"tn-chat-v1","type":"clear-ready"})";
const std::string kPointerReady
    = R"({"local_blocked":false,"protocol":"tn-pointer-v1","remote_blocked":false,"supported":true,"type":"ready"})";
const std::string kCopyReady = R"({"protocol":"tn-copy-context-v1","type":"ready"})";
const std::string kPasteReady = R"({"protocol":"tn-clipboard-ready-v1","type":"ready"})";

// Mirrors receiveFiles' default response when no file session exists: the request id is echoed
// back, with error UNAVAILABLE and platform linux.
std::string unavailable(int id)
{
    return R"({"protocol":"zr-files-v1","id":)" + std::to_string(id)
        + R"(,"ok":false,"error":"UNAVAILABLE","platform":"linux"})";
}

TEST_F(PeerTest, TextsBeforeTheControllerIsConnectedAreDropped)
{
    // engine(false) gives an engine whose connection has not fired, so receiveChat returns before
    // any protocol sees the text.
    auto e = engine(false);
    for (const std::string &text :
        {kChatHello, kPointerHello, kCopyHello, kFileHello, kActivity, kPasteHello})
        EXPECT_THAT(send(e, text), IsEmpty()) << text;
    EXPECT_EQ(m_filesMade, 0);
    EXPECT_EQ(m_pointersMade, 0);
    EXPECT_FALSE(e->Chat()->Snapshot().ready);

    // Nothing was kept from them: each protocol answers its first hello once connected.
    EngineTestAccess::connect(*e);
    // Seeing the normal answers here shows the dropped hellos left no state behind; for example,
    // chatFrame would stay silent if the chat were already ready.
    EXPECT_THAT(send(e, kChatHello), ElementsAre(kChatReady, kChatClearReady));
    EXPECT_THAT(send(e, kPointerHello), ElementsAre(kPointerReady));
    EXPECT_THAT(send(e, kCopyHello), ElementsAre(kCopyReady));
    EXPECT_THAT(send(e, kPasteHello), ElementsAre(kPasteReady));
}

TEST_F(PeerTest, AClosedEngineDropsEveryText)
{
    auto e = engine();
    // Once closed, receiveChat returns at its first check, so even a file hello cannot make a
    // session.
    e->Close();
    for (const std::string &text : {kChatHello, kPointerHello, kCopyHello, kFileHello, kPasteHello})
        EXPECT_THAT(send(e, text), IsEmpty()) << text;
    EXPECT_EQ(m_filesMade, 0);
}

// The texts go, in this order, to one connected engine; each row says what it writes back.
TEST_F(PeerTest, EachTextGoesToTheProtocolItNames)
{
    auto e = engine();
    // Setting names gives the owner a name that passes ValidName, so the first chat hello also
    // gets an identity frame carrying the first name.
    e->Chat()->Participants("Właściciel", "Kontroler");
    const std::string invalidUtf8
        = "{\"protocol\":\"zr-files-v1\",\"id\":9,\"op\":\"list\",\"path\":\"\xff\"}";
    std::string longFile = R"({"protocol":"zr-files-v1","id":9,"op":"list","path":"."})";
    // Pads with spaces before the closing brace until the text is exactly 70000 bytes, so it is
    // still valid JSON and only its length differs from an ordinary list request.
    longFile.insert(longFile.size() - 1, 70000 - longFile.size(), ' ');
    std::string longPointer = kPointerHello;
    // Padding to 1025 bytes puts the hello one byte over the limit named in its row.
    longPointer.insert(longPointer.size() - 1, 1025 - longPointer.size(), ' ');

    const struct
    {
        const char *what;
        std::string text;
        std::vector<std::string> answers;
    } rows[] = {
        {"chat hello", kChatHello,
            {kChatReady, kChatClearReady,
                R"({"protocol":"tn-chat-v1","type":"identity","name":"Właściciel"})"}},
        {"a second chat hello", kChatHello, {}},
        {"a file request before hello",
            R"({"protocol":"zr-files-v1","id":7,"op":"list","path":"."})", {unavailable(7)}},
        {"pointer hello, keys in any case", R"({"PROTOCOL":"tn-pointer-v1","Type":"hello"})",
            {kPointerReady}},
        {"pointer hello with an unknown key",
            R"({"protocol":"tn-pointer-v1","type":"hello","x":1})", {}},
        {"pointer hello over 1024 bytes", longPointer, {}},
        {"a protocol in other letter case", R"({"protocol":"TN-POINTER-V1","type":"hello"})", {}},
        {"a protocol that is no string", R"({"protocol":1,"type":"hello"})", {}},
        {"the last of a repeated protocol key",
            R"({"protocol":"tn-chat-v1","Protocol":"tn-copy-context-v1","type":"hello"})",
            {kCopyReady}},
        {"a file request followed by another value", kFileHello + " {}", {}},
        {"a file request of 70000 bytes", longFile, {}},
        {"a file request with invalid UTF-8", invalidUtf8, {}},
        {"a file request with an unknown key",
            R"({"protocol":"zr-files-v1","id":8,"op":"hello","x":1})", {}},
        {"not an object", R"(["tn-chat-v1","hello"])", {}},
        {"no JSON at all", "hello", {}},
        {"empty", "", {}},
        {"a chat frame with an unknown key", R"({"protocol":"tn-chat-v1","type":"open","x":1})",
            {}},
        {"controller activity has no answer", kActivity, {}},
        {"the paste barrier's hello", kPasteHello, {kPasteReady}},
        {"a paste-barrier frame with an unknown key",
            R"({"protocol":"tn-clipboard-ready-v1","type":"hello","text":"x"})", {}},
        {"a clear of the chat", R"({"protocol":"tn-chat-v1","type":"clear"})",
            {R"({"protocol":"tn-chat-v1","type":"cleared"})"}},
    };
    // Rows share one engine, so order matters: the second chat hello is silent because chatFrame
    // returns once the chat is ready, and request 7 gets unavailable(7) because receiveFiles makes
    // a session only for a hello.
    for (const auto &row : rows)
        EXPECT_EQ(send(e, row.text), row.answers) << row.what;
    EXPECT_EQ(m_filesMade, 0); // no request reached the file session unless it was decoded
    EXPECT_EQ(m_pointersMade, 1);
}

// As the cases show, keys match in any letter case and the last repeated key wins. A non-string
// value, content after the object, an unclosed object or a non-object top level all give nullopt.
TEST_F(PeerTest, TheProbeReadsTheProtocolLeniently)
{
    const struct
    {
        std::string text;
        std::optional<std::string> protocol;
    } cases[] = {
        {R"({"protocol":"tn-chat-v1"})", "tn-chat-v1"},
        {R"( {"type":"x","PrOtOcOl":"zr-files-v1","other":[1,{"a":null}]} )", "zr-files-v1"},
        {R"({"protocol":"a","protocol":"b"})", "b"},
        {R"({"protocol":null})", std::nullopt},
        {R"({"protocol":["tn-chat-v1"]})", std::nullopt},
        {R"({"protocol":"tn-chat-v1"} {})", std::nullopt},
        {R"({"protocol":"tn-chat-v1")", std::nullopt},
        {"null", std::nullopt},
        {"\"tn-chat-v1\"", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(peerProtocol(c.text), c.protocol) << c.text;
}

} // namespace
} // namespace agent
