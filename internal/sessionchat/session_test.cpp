/*
 * Drives Session with a fake clock, send and control lambdas that record into a Wire, and two
 * in-memory History doubles, then checks Snapshot, the recorded frames and EncodeState's output.
 * The fixture builds a fresh session per test; tests advance the clock to step past the send and
 * open spacing. ChatState checks that DecodeState reads EncodeState's output back and its error
 * texts on bad input.
 */
#include "internal/sessionchat/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace sessionchat {
namespace {

using namespace std::chrono_literals;

// What the engine's send and control functions were asked to write.
struct Wire
{
    std::vector<std::string> sent;
    std::vector<std::string> controls;
    std::string failSend; // the send function fails with this text when set
    // When set, the control function fails with this text, as failSend does for sends.
    std::string failControl;
};

std::shared_ptr<Session> newSession(Wire &wire, base::Clock &clock)
{
    // Both lambdas capture wire by reference, so the wire must outlive the returned session.
    return New(
        [&wire](std::string_view text) -> base::Status {
            if (!wire.failSend.empty())
                return base::fail(wire.failSend);
            wire.sent.emplace_back(text);
            return {};
        },
        [&wire](std::string_view type) -> base::Status {
            if (!wire.failControl.empty())
                return base::fail(wire.failControl);
            wire.controls.emplace_back(type);
            return {};
        },
        clock);
}

// Reduces a snapshot to its message numbers for short comparisons.
std::vector<std::uint64_t> numbers(const State &state)
{
    std::vector<std::uint64_t> out;
    for (const auto &m : state.messages)
        out.push_back(m.number);
    return out;
}

// A history in memory that numbers from its own counter; any operation can be made to fail.
class MemoryHistory : public ClearableHistory
{
public:
    base::Result<Message> Append(std::string_view from, std::string_view text) override
    {
        if (failAppend)
            return base::fail("disk full");
        // Numbers from next in steps of step: next 9 with step 10 gives 19, then 29.
        next += step;
        messages.push_back({next, std::string(from), std::string(text)});
        return messages.back();
    }
    base::Result<std::vector<Message>> Page(std::uint64_t before) override
    {
        if (failPage)
            return base::fail("archive locked");
        std::vector<Message> out;
        for (const auto &m : messages) {
            // Keeps insertion order, so the page is oldest first only when messages are pushed in
            // number order.
            if (before == 0 || m.number < before)
                out.push_back(m);
        }
        // Keeps the newest page, as SetHistory's trim expects.
        if (out.size() > kKeptMessages)
            out.erase(out.begin(), out.end() - std::ptrdiff_t(kKeptMessages));
        return out;
    }
    base::Status Clear() override
    {
        // A failed clear leaves the stored messages in place.
        if (failClear)
            return base::fail("archive locked");
        messages.clear();
        return {};
    }

    std::vector<Message> messages;
    std::uint64_t next = 0;
    std::uint64_t step = 1;
    bool failAppend = false;
    bool failPage = false;
    bool failClear = false;
};

// Derives from History only, so Session cannot clear it and reports "history cannot be cleared".
class AppendOnlyHistory : public History
{
public:
    base::Result<Message> Append(std::string_view from, std::string_view text) override
    {
        return Message {++next, std::string(from), std::string(text)};
    }
    base::Result<std::vector<Message>> Page(std::uint64_t) override
    {
        return std::vector<Message> {};
    }
    std::uint64_t next = 0;
};

class ChatSession : public ::testing::Test
{
protected:
    base::FakeClock clock;
    Wire wire;
    // Declared after clock and wire, so both exist before the session that refers to them.
    std::shared_ptr<Session> chat = newSession(wire, clock);
};

TEST_F(ChatSession, NothingBeforeReady)
{
    EXPECT_FALSE(chat->Receive("hello"));
    EXPECT_FALSE(chat->Open());
    EXPECT_EQ(chat->Send("hello").error().text(), "chat unavailable or invalid text");
    // Clear is refused before Ready whatever notify says, and no frame is written.
    EXPECT_EQ(chat->Clear(true).error().text(), "chat unavailable");
    EXPECT_EQ(chat->HistoryPage(0).error().text(), "history unavailable");
    EXPECT_TRUE(wire.sent.empty());
    EXPECT_FALSE(chat->Snapshot().ready);
}

TEST_F(ChatSession, NumbersMessagesAndKeepsTheNewest100)
{
    chat->Ready();
    // Odd turns are received and even turns sent, giving numbers 1 to 101 across both directions.
    for (int i = 1; i <= 101; ++i) {
        if (i % 2) {
            ASSERT_TRUE(chat->Receive("remote " + std::to_string(i)));
        } else {
            // Each send waits out the spacing so none is rate limited.
            clock.advance(kSendSpacing);
            ASSERT_TRUE(chat->Send("owner " + std::to_string(i)));
        }
    }
    const State state = chat->Snapshot();
    ASSERT_EQ(state.messages.size(), 100u);
    // Message 1 was dropped when the 101st arrived, so the oldest kept is 2.
    EXPECT_EQ(state.messages.front(), (Message {2, "owner", "owner 2"}));
    EXPECT_EQ(state.messages.back(), (Message {101, "remote", "remote 101"}));
    // Only the 50 even turns reached the wire.
    EXPECT_EQ(wire.sent.size(), 50u);
    EXPECT_EQ(wire.sent.back(), "owner 100");
}

TEST_F(ChatSession, ReceiveTakesOnlyValidTexts)
{
    chat->Ready();
    // These cases show Valid taking 2000 characters and refusing 2001, blank text and an embedded
    // NUL.
    EXPECT_TRUE(chat->Receive(std::string(2000, 'x')));
    EXPECT_FALSE(chat->Receive(std::string(2001, 'x')));
    EXPECT_FALSE(chat->Receive(" \n "));
    EXPECT_FALSE(chat->Receive(std::string("a\0b", 3)));
    EXPECT_EQ(chat->Snapshot().messages.size(), 1u);
}

TEST_F(ChatSession, OwnerMessagesAreSpacedBy100ms)
{
    chat->Ready();
    ASSERT_TRUE(chat->Send("first"));
    clock.advance(99ms);
    // 99 ms after the first send is still within the 100 ms spacing.
    EXPECT_EQ(chat->Send("too soon").error().text(), "chat rate limited");
    clock.advance(1ms);
    ASSERT_TRUE(chat->Send("second"));

    // A failed send is not recorded and does not restart the spacing.
    clock.advance(100ms);
    wire.failSend = "broken pipe";
    // The failed send sets no timestamp and records nothing, so "third" is accepted at once.
    EXPECT_EQ(chat->Send("lost").error().text(), "broken pipe");
    wire.failSend.clear();
    ASSERT_TRUE(chat->Send("third"));
    EXPECT_THAT(wire.sent, ::testing::ElementsAre("first", "second", "third"));
    EXPECT_EQ(chat->Snapshot().messages.size(), 3u);

    clock.advance(100ms);
    // Past the spacing, so the refusal here comes from the blank text.
    EXPECT_EQ(chat->Send(" ").error().text(), "chat unavailable or invalid text");
}

TEST_F(ChatSession, OpenIsCountedAtMostEvery500ms)
{
    chat->Ready();
    EXPECT_TRUE(chat->Open());
    clock.advance(300ms);
    // 300 ms after the counted open is refused and does not restart the spacing.
    EXPECT_FALSE(chat->Open());
    clock.advance(300ms); // 600 ms after the first
    EXPECT_TRUE(chat->Open());
    EXPECT_EQ(chat->Snapshot().open, 2u);
}

TEST_F(ChatSession, ParticipantsAreSetBeforeTheChatStarts)
{
    // The 160-character owner name passes; the name with a newline is refused and the remote name
    // stays empty.
    chat->Participants(std::string(160, 'o'), "line\nfeed");
    State state = chat->Snapshot();
    EXPECT_EQ(state.ownerName, std::string(160, 'o'));
    EXPECT_EQ(state.remoteName, "");
    chat->Participants("Owner", "Remote");
    chat->Ready();
    // Ignored once ready, so the names from before Ready remain.
    chat->Participants("Later", "Later");
    state = chat->Snapshot();
    EXPECT_EQ(state.ownerName, "Owner");
    EXPECT_EQ(state.remoteName, "Remote");
}

TEST_F(ChatSession, CloseIsFinal)
{
    chat->Ready();
    ASSERT_TRUE(chat->Receive("kept until close"));
    chat->Close();
    // Ready after Close does not reopen the chat.
    chat->Ready();
    const State state = chat->Snapshot();
    EXPECT_FALSE(state.ready);
    EXPECT_TRUE(state.messages.empty());
    EXPECT_FALSE(chat->Receive("late"));
    EXPECT_FALSE(chat->Open());
    // history_error, cleared and history_through are zero here and so left out.
    EXPECT_EQ(EncodeState(state),
        R"({"ready":false,"messages":[],"owner_name":"","remote_name":"","open":0})");
}

TEST_F(ChatSession, SendFunctionRunsWithoutTheStateLock)
{
    // The engine's writer may read the session (a snapshot) while it sends.
    std::shared_ptr<Session> session;
    bool readable = false;
    // The lambda reads session only when called, by which time the assignment has happened.
    session = New(
        [&](std::string_view) -> base::Status {
            // Would block if Send held the state lock while sending.
            readable = session->Snapshot().ready;
            return {};
        },
        nullptr, clock);
    session->Ready();
    ASSERT_TRUE(session->Send("hi"));
    EXPECT_TRUE(readable);
}

TEST_F(ChatSession, ClearWithAndWithoutNotice)
{
    chat->Ready();
    ASSERT_TRUE(chat->Receive("one"));
    ASSERT_TRUE(chat->Receive("two"));
    // Without notify no control frame is written.
    ASSERT_TRUE(chat->Clear(false));
    EXPECT_TRUE(wire.controls.empty());
    ASSERT_TRUE(chat->Receive("three"));
    ASSERT_TRUE(chat->Clear(true));
    EXPECT_THAT(wire.controls, ::testing::ElementsAre("cleared"));

    // The local clear stands when the controller cannot be told.
    ASSERT_TRUE(chat->Receive("four"));
    wire.failControl = "engine gone";
    // The control error is returned, but the clear already happened locally.
    EXPECT_EQ(chat->Clear(true).error().text(), "engine gone");
    const State state = chat->Snapshot();
    EXPECT_TRUE(state.messages.empty());
    // All three clears count, the last one included.
    EXPECT_EQ(state.cleared, 3u);
    // Four received messages were numbered 1 to 4, and the last clear marked them all old.
    EXPECT_EQ(state.historyThrough, 4u);
    EXPECT_EQ(EncodeState(state),
        R"({"ready":true,"messages":[],"owner_name":"",)"
        R"("remote_name":"","open":0,"cleared":3,"history_through":4})");
}

TEST_F(ChatSession, HistoryNumbersMessagesAndIsPaged)
{
    auto history = std::make_shared<MemoryHistory>();
    // Preloaded messages numbered 5 and 9; the store's own counter continues from 9.
    history->messages = {{5, "owner", "earlier"}, {9, "remote", "before"}};
    history->next = 9;
    history->step = 10;
    ASSERT_TRUE(chat->SetHistory(history));
    State state = chat->Snapshot();
    EXPECT_EQ(numbers(state), (std::vector<std::uint64_t> {5, 9}));
    EXPECT_EQ(state.historyThrough, 9u);

    chat->Ready();
    // Refused once ready, even with the same history.
    EXPECT_EQ(chat->SetHistory(history).error().text(), "chat already started");
    ASSERT_TRUE(chat->Receive("stored"));
    ASSERT_TRUE(chat->Send("also stored"));
    // 19 and 29 come from the store's step of 10, not from local counting.
    EXPECT_EQ(numbers(chat->Snapshot()), (std::vector<std::uint64_t> {5, 9, 19, 29}));
    EXPECT_EQ(history->messages.size(), 4u);
    auto page = chat->HistoryPage(19);
    ASSERT_TRUE(page);
    // Messages numbered below 19 are 5 and 9.
    EXPECT_EQ(page->size(), 2u);

    // A failing store detaches the history; numbering goes on locally.
    history->failAppend = true;
    ASSERT_TRUE(chat->Receive("local"));
    state = chat->Snapshot();
    // 29 plus one, numbered locally after the failed append.
    EXPECT_EQ(state.messages.back().number, 30u);
    EXPECT_TRUE(state.historyError);
    history->failAppend = false;
    ASSERT_TRUE(chat->Receive("still local"));
    // The history was detached, so nothing more reaches it after failAppend is cleared.
    EXPECT_EQ(history->messages.size(), 4u);
    EXPECT_EQ(chat->HistoryPage(0).error().text(), "history unavailable");
    // The history error blocks clearing for the rest of the session.
    EXPECT_EQ(chat->Clear(false).error().text(), "chat unavailable");
}

TEST_F(ChatSession, UnreadableHistoryIsNotAttached)
{
    auto history = std::make_shared<MemoryHistory>();
    history->failPage = true;
    // The store's error text is returned unchanged.
    EXPECT_EQ(chat->SetHistory(history).error().text(), "archive locked");
    chat->Ready();
    ASSERT_TRUE(chat->Receive("first"));
    const State state = chat->Snapshot();
    EXPECT_TRUE(state.historyError);
    // Without an attached store, numbering starts at 1.
    EXPECT_EQ(numbers(state), (std::vector<std::uint64_t> {1}));
    EXPECT_TRUE(history->messages.empty());
}

TEST_F(ChatSession, ClearingAHistory)
{
    auto history = std::make_shared<MemoryHistory>();
    ASSERT_TRUE(chat->SetHistory(history));
    chat->Ready();
    ASSERT_TRUE(chat->Receive("one"));

    history->failClear = true;
    EXPECT_EQ(chat->Clear(true).error().text(), "archive locked");
    // The store refused, so the kept message and the counter are untouched.
    EXPECT_EQ(chat->Snapshot().messages.size(), 1u);
    EXPECT_EQ(chat->Snapshot().cleared, 0u);
    history->failClear = false;
    ASSERT_TRUE(chat->Clear(true));
    // The successful clear emptied the store as well.
    EXPECT_TRUE(history->messages.empty());
    EXPECT_EQ(chat->Snapshot().cleared, 1u);

    Wire otherWire;
    auto other = newSession(otherWire, clock);
    ASSERT_TRUE(other->SetHistory(std::make_shared<AppendOnlyHistory>()));
    other->Ready();
    // Refused because this store cannot forget its messages.
    EXPECT_EQ(other->Clear(true).error().text(), "history cannot be cleared");
}

TEST(ChatState, ReadsBackAsItWasWritten)
{
    State full;
    full.ready = true;
    // A non-ASCII text checks that UTF-8 survives the round trip.
    full.messages = {{7, std::string(kOwner), "cześć"}, {9, std::string(kRemote), "hi"}};
    full.ownerName = "Ann";
    full.remoteName = "Bob";
    full.open = 5;
    full.historyError = true;
    full.cleared = 3;
    full.historyThrough = 4;
    const std::string text = EncodeState(full);
    auto back = DecodeState(text, 65536);
    ASSERT_TRUE(back) << back.error().describe();
    EXPECT_EQ(back->messages, full.messages);
    // Re-encoding what was read gives back the same bytes.
    EXPECT_EQ(EncodeState(*back), text);

    struct Case
    {
        const char *name;
        std::string text;
        // An empty written marks a case that must fail with error.
        std::string written; // empty: refused with error
        std::string error;
    };
    const Case cases[] = {
        {"negative counts read as 0",
            R"({"open":-3,"cleared":-1,"messages":[{"number":-1,"from":"owner","text":"x"}]})",
            R"({"ready":false,"messages":[{"number":0,"from":"owner","text":"x"}],)"
            R"("owner_name":"","remote_name":"","open":0})"},
        {"unknown keys and nulls ignored", R"({"later":1,"open":null,"READY":true})",
            R"({"ready":true,"messages":[],"owner_name":"","remote_name":"","open":0})"},
        {"null message", R"({"messages":[null]})", "", "json: not an object"},
        {"messages not a list", R"({"messages":{}})", "", "json: field messages: wrong type"},
        {"fraction", R"({"open":1.5})", "", "json: field open: wrong type"},
        {"over the limit", R"({"owner_name":")" + std::string(100, 'a') + R"("})", "",
            "json: too large"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // 100 bytes is enough for every other case.
        auto state = DecodeState(c.text, 100);
        if (c.written.empty()) {
            ASSERT_FALSE(state);
            EXPECT_EQ(state.error().text(), c.error);
        } else {
            ASSERT_TRUE(state) << state.error().describe();
            EXPECT_EQ(EncodeState(*state), c.written);
        }
    }
}

} // namespace
} // namespace sessionchat
