// The session's chat: the history rules without widgets, then the panel in a session view whose
// core is a fake that records the peer frames and can refuse them, and its send button as the
// application's styles draw it.

#include "desktop/look/look_test_support.h"
#include "desktop/session/chat_history.h"
#include "desktop/session/reconnect_timing.h"
#include "desktop/session/remote_window.h"
#include "desktop/session/session_chat_panel.h"
#include "desktop/session/session_view_fixture.h"
#include "desktop/session/session_widgets.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/test_support.h"
#include "desktop/testing/look_measures.h"
#include "internal/base/clock.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTest>

#include <algorithm>
#include <functional>
#include <string>

namespace desktop {
namespace {

using Value = base::json::Value;
using namespace std::chrono_literals;

Value chatFrame(Value members)
{
    members["protocol"] = "tn-chat-v1";
    return members;
}

TEST(ChatHistoryTest, KeepsEachNumberOnceComparedAsJsonText)
{
    struct Row
    {
        const char *name;
        Value first;
        Value second;
        std::size_t kept;
    };
    const Row rows[] = {
        {"a repeated number", Value {{"number", 7}, {"text", "a"}},
            Value {{"number", 7}, {"text", "b"}}, 1},
        {"the same text without a number", Value {{"text", "a"}}, Value {{"text", "a"}}, 2},
        {"a number and its text form", Value {{"number", 7}, {"text", "a"}},
            Value {{"number", "7"}, {"text", "a"}}, 2},
        {"another number", Value {{"number", 7}, {"text", "a"}},
            Value {{"number", 8}, {"text", "a"}}, 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ChatHistory history;
        EXPECT_TRUE(history.Add(row.first));
        EXPECT_EQ(history.Add(row.second), row.kept == 2);
        EXPECT_EQ(history.Size(), row.kept);
        EXPECT_EQ(history.Entries().front(), row.first);
    }
}

TEST(ChatHistoryTest, The501stEntryRemovesTheFirstInArrivalOrder)
{
    ChatHistory history;
    // The first to arrive carries the highest number.
    ASSERT_TRUE(history.Add(Value {{"number", 10000}, {"text", "first"}}));
    for (int i = 1; i < 500; ++i)
        ASSERT_TRUE(history.Add(Value {{"number", i}, {"text", "m"}}));
    ASSERT_EQ(history.Size(), 500u);
    history.RememberLocal(QStringLiteral("501st"), history.LastRequest());
    ASSERT_EQ(history.Size(), 500u);
    EXPECT_EQ(history.Entries().front()["number"], 1);
    EXPECT_EQ(history.Entries().back(), (Value {{"text", "501st"}, {"from", "remote"}}));
    // The removed number may come again.
    EXPECT_TRUE(history.Add(Value {{"number", 10000}, {"text", "again"}}));
}

// The user's message that no page can hold yet stays; the page of a request that left after it
// holds it with its number. Which request a page answers is known only from the order.
TEST(ChatHistoryTest, EachPageIsMatchedToTheRequestItAnswers)
{
    const Value earlier {{"number", 1}, {"text", "earlier"}, {"from", "owner"}};
    const Value sent {{"number", 2}, {"text", "hi"}, {"from", "remote"}};
    const Value local {{"text", "hi"}, {"from", "remote"}};
    auto page = [](ChatHistory &history, const std::vector<Value> &items) {
        history.StartOver();
        for (const Value &item : items)
            history.Add(item);
        history.PageEnded();
    };
    auto entries = [](const ChatHistory &history) {
        return std::vector<Value>(history.Entries().begin(), history.Entries().end());
    };
    // What went before the send; then the message, one more request and its page, which holds
    // the message: it is shown once, unless an earlier request is still taken as open.
    const struct
    {
        const char *name;
        std::function<void(ChatHistory &)> before;
    } rows[] = {
        {"a request that did not leave is answered by nothing",
            [](ChatHistory &h) { h.NotSent(h.Requesting(true)); }},
        {"an unavailable history answers the oldest request",
            [](ChatHistory &h) {
                h.Requesting(true);
                h.PageUnavailable();
            }},
        {"an older page answers the older request",
            [](ChatHistory &h) {
                h.Requesting(false);
                h.OlderPageBegins();
                h.PageEnded();
                h.Requesting(true);
                h.PageUnavailable();
            }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ChatHistory history;
        row.before(history);
        history.RememberLocal(QStringLiteral("hi"), history.LastRequest());
        history.Requesting(true);
        page(history, {earlier, sent});
        EXPECT_EQ(entries(history), (std::vector<Value> {earlier, sent}));
    }

    // The page of a request that left after the send comes before the send has finished.
    ChatHistory late;
    const ChatHistory::Ticket after = late.LastRequest();
    late.Requesting(true);
    page(late, {earlier, sent});
    EXPECT_EQ(late.RememberLocal(QStringLiteral("hi"), after), nullptr);
    EXPECT_EQ(entries(late), (std::vector<Value> {earlier, sent}));

    // Sent while a page that cannot hold it is being received: after that page's messages.
    ChatHistory during;
    during.Requesting(true);
    during.StartOver();
    during.RememberLocal(QStringLiteral("hi"), during.LastRequest());
    during.Add(earlier);
    during.PageEnded();
    EXPECT_EQ(entries(during), (std::vector<Value> {earlier, local}));
}

TEST(ChatHistoryTest, WhatATypedTextSends)
{
    const QString letter = QString::fromUtf8("ż"); // two bytes in UTF-8
    const struct
    {
        const char *name;
        QString typed;
        std::optional<QString> sent;
    } rows[] = {
        {"1000 two-byte letters", letter.repeated(1000), letter.repeated(1000)},
        {"1001 two-byte letters", letter.repeated(1001), std::nullopt},
        {"2000 bytes once trimmed", QStringLiteral("  ") + letter.repeated(1000) + "\n ",
            letter.repeated(1000)},
        {"spaces only", QStringLiteral("    "), std::nullopt},
        {"empty", QString(), std::nullopt},
        {"inner line breaks stay", QStringLiteral(" a\nb "), QStringLiteral("a\nb")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ChatHistory::Outgoing(row.typed), row.sent);
    }
}

TEST(ChatHistoryTest, OrderOfAFullRenderAndTheOlderButton)
{
    const std::vector<Value> entries = {Value {{"text", "local"}}, Value {{"number", 9}},
        Value {{"number", 3}, {"text", "a"}}, Value {{"text", "later"}}, Value {{"number", 3}}};
    const auto sorted = ChatHistory::Sorted(entries);
    const std::vector<Value> expected
        = {Value {{"number", 3}, {"text", "a"}}, Value {{"number", 3}}, Value {{"number", 9}},
            Value {{"text", "local"}}, Value {{"text", "later"}}};
    EXPECT_EQ(sorted, expected);

    const struct
    {
        const char *name;
        std::vector<Value> entries;
        bool more;
        bool offered;
    } rows[] = {
        {"first number 1", {Value {{"number", 1}}, Value {{"number", 2}}}, true, true},
        {"first number 1, no more", {Value {{"number", 1}}}, false, false},
        {"first number 0", {Value {{"number", 0}}, Value {{"number", 2}}}, true, false},
        {"no number", {Value {{"text", "a"}}}, true, false},
        {"nothing", {}, true, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const auto first = ChatHistory::FirstNumber(ChatHistory::Sorted(row.entries));
        EXPECT_EQ(ChatHistory::OffersOlder(row.more, first), row.offered);
    }
}

TEST(ChatHistoryTest, DisplayNamesUpTo160Characters)
{
    const QString letter = QString::fromUtf8("ł");
    const struct
    {
        const char *name;
        Value identity;
        std::optional<QString> taken;
    } rows[] = {
        {"160 characters", Value {{"name", letter.repeated(160).toStdString()}},
            letter.repeated(160)},
        {"161 characters", Value {{"name", letter.repeated(161).toStdString()}}, std::nullopt},
        {"a number", Value {{"name", 5}}, std::nullopt},
        {"no name", Value::object(), std::nullopt},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ChatHistory::DisplayName(row.identity), row.taken);
    }
}

class SessionChatTest : public testing::SessionViewTest
{
protected:
    void SetUp() override
    {
        SessionViewTest::SetUp();
        m_view = newView(services(), QStringLiteral("Biuro <b>1</b>"));
        m_view->ActiveOverride = [] { return true; };
    }
    // A chat frame of the host through the core's event, as it arrives.
    void fromHost(Value members)
    {
        m_view->Receive(
            engine(Value {{"type", "skillBridgeResponse"}, {"data", chatFrame(members).dump()}}));
    }
    // The session shown with the rail open on the chat tab.
    SessionChatPanel *openChat()
    {
        m_view->OpenMode(QStringLiteral("chat"));
        m_view->HostWindow()->resize(1100, 700);
        QApplication::processEvents();
        settle();
        return m_view->ChatPanel();
    }
    QStringList bubbleTexts()
    {
        QStringList out;
        for (ChatBubble *bubble : m_view->ChatPanel()->Bubbles())
            out << bubble->findChild<QLabel *>(QStringLiteral("ChatBubbleText"))->text();
        return out;
    }
    QStringList bubbleNames()
    {
        QStringList out;
        for (ChatBubble *bubble : m_view->ChatPanel()->Bubbles())
            out << bubble->findChild<QLabel *>(QStringLiteral("ChatBubbleName"))->text();
        return out;
    }
    void type(const QString &text)
    {
        auto *box = find<ChatMessageBox>("ChatMessageBox");
        box->setFocus();
        box->setPlainText(text);
    }
};

TEST_F(SessionChatTest, MessagesBeforeThePanelAreShownWhenItIsMadeAndTheHostNameFollowsIdentity)
{
    connect();
    // An identity before the panel exists is not kept.
    fromHost(Value {{"type", "identity"}, {"name", "Pani Ola"}});
    fromHost(Value {{"type", "message"}, {"text", "<b>x</b>"}, {"from", "owner"}});
    fromHost(Value {{"type", "history-item"}, {"number", 4}, {"text", "four"}, {"from", "owner"}});
    fromHost(Value {{"type", "history-item"}, {"number", 4}, {"text", "again"}, {"from", "owner"}});
    EXPECT_EQ(m_view->Chat().Size(), 2u);
    EXPECT_EQ(m_view->ChatPanel(), nullptr);

    SessionChatPanel *panel = openChat();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(bubbleTexts(), (QStringList {"<b>x</b>", "four"}));
    EXPECT_EQ(bubbleNames(), (QStringList {"Biuro <b>1</b>", "Biuro <b>1</b>"}));
    for (QLabel *label : panel->findChildren<QLabel *>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    // Attached: the newest page is asked for, then the box has the focus.
    ASSERT_FALSE(m_core.peerFrames("tn-chat-v1").empty());
    EXPECT_EQ(m_core.peerFrames("tn-chat-v1").back(), chatFrame(Value {{"type", "history"}}));
    EXPECT_EQ(m_core.peerTexts().back(), R"({"protocol":"tn-chat-v1","type":"history"})");
    EXPECT_TRUE(
        testing::WaitUntil([&] { return find<ChatMessageBox>("ChatMessageBox")->hasFocus(); }));

    const QString long161 = QString(161, QLatin1Char('n'));
    const struct
    {
        const char *name;
        Value identity;
        QString shown;
    } rows[] = {
        {"161 characters", Value {{"type", "identity"}, {"name", long161.toStdString()}},
            QStringLiteral("Biuro <b>1</b>")},
        {"a name", Value {{"type", "identity"}, {"name", "Pani Ola"}}, QStringLiteral("Pani Ola")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        fromHost(row.identity);
        EXPECT_EQ(panel->RemoteName(), row.shown);
    }
    // Only bubbles added later carry the new name.
    fromHost(Value {{"type", "message"}, {"text", "hej"}});
    EXPECT_EQ(bubbleNames(),
        (QStringList {"Biuro <b>1</b>", "Biuro <b>1</b>", QStringLiteral("Pani Ola")}));

    // A long text wraps inside its bubble and shows whole.
    fromHost(
        Value {{"type", "message"}, {"text", std::string(60, 'w') + " " + std::string(60, 'v')}});
    QApplication::processEvents();
    ChatBubble *last = panel->Bubbles().back();
    auto *text = last->findChild<QLabel *>(QStringLiteral("ChatBubbleText"));
    EXPECT_LE(last->width(), 330);
    EXPECT_GE(text->height(), 2 * text->fontMetrics().lineSpacing());
}

// A bubble is at most 330 wide and never wider than the panel's messages, on its side of them,
// and holds its whole text: a short one, one that wraps and a word longer than a line, the
// user's own and the host's, in a narrow rail and a wide one.
TEST_F(SessionChatTest, BubblesStayInsideThePanelAndHoldTheirText)
{
    connect();
    SessionChatPanel *panel = openChat();
    ASSERT_NE(panel, nullptr);
    const QString texts[] = {
        QStringLiteral("Cześć"),
        QStringLiteral("Dzień dobry, czy mogę teraz połączyć się z komputerem w biurze i "
                       "sprawdzić, czy kopia zapasowa skończyła się bez błędów?"),
        QStringLiteral("https://example.com/raport/") + QString(90, QLatin1Char('w')),
    };
    for (const char *from : {"remote", "owner"}) {
        for (const QString &text : texts)
            fromHost(Value {{"type", "message"}, {"text", text.toStdString()}, {"from", from}});
    }
    auto *layout = find<QSplitter>("SessionLayout");
    QWidget *viewport = panel->findChild<QScrollArea *>(QStringLiteral("ChatScroll"))->viewport();
    for (const int rail : {190, 450}) {
        SCOPED_TRACE(rail);
        layout->setSizes({layout->width() - rail - layout->handleWidth(), rail});
        settle();
        const int room = viewport->width();
        if (rail < 330) {
            ASSERT_LT(room, 330 - 100) << "a rail narrower than a bubble";
        }
        const std::vector<ChatBubble *> bubbles = panel->Bubbles();
        ASSERT_EQ(bubbles.size(), 6u);
        for (std::size_t i = 0; i < bubbles.size(); ++i) {
            ChatBubble *bubble = bubbles[i];
            const QString &text = texts[i % 3];
            SCOPED_TRACE(text.left(20).toStdString() + (bubble->Own() ? " (own)" : " (host)"));
            EXPECT_EQ(bubble->Own(), i < 3);
            const QRect shown(bubble->mapTo(viewport, QPoint(0, 0)), bubble->size());
            EXPECT_LE(bubble->width(), std::min(330, room));
            EXPECT_EQ(bubble->Own() ? shown.right() : shown.left(), bubble->Own() ? room - 1 : 0)
                << "on its side";
            EXPECT_GE(shown.left(), 0);
            EXPECT_LE(shown.right(), room - 1);
            auto *label = bubble->findChild<QLabel *>(QStringLiteral("ChatBubbleText"));
            EXPECT_EQ(label->text(), text);
            EXPECT_TRUE(bubble->rect().contains(QRect(label->pos(), label->size())));
            EXPECT_GE(label->height(), label->heightForWidth(label->width()));
            // Its lines hold the text's whole advance: nothing of it runs past the right edge.
            const QFontMetrics metrics(label->font());
            const int lines = label->height() / metrics.lineSpacing();
            EXPECT_GE(lines * label->width(), metrics.horizontalAdvance(text))
                << lines << " lines " << label->width() << " wide";
        }
        // A short text keeps a small bubble.
        EXPECT_LT(bubbles[0]->width(), 120);
    }
}

// Each way of opening a closed chat attaches the panel once, and so asks for one page.
TEST_F(SessionChatTest, OpeningTheChatAsksForOnePage)
{
    const struct
    {
        const char *way;
        std::function<void(RemoteWindow &)> open;
    } rows[] = {
        {"the chat button", [](RemoteWindow &view) { view.ChatClick(); }},
        {"the chat mode", [](RemoteWindow &view) { view.OpenMode(QStringLiteral("chat")); }},
        {"the rail's chat tab",
            [](RemoteWindow &view) {
                view.ToggleRailClick();
                view.findChild<QPushButton *>(QStringLiteral("RailChatTab"))->click();
            }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.way);
        // A new session for each way, its window gone with the one before.
        delete m_view.data();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        m_view = newView(services(), QStringLiteral("Biuro"));
        m_view->ActiveOverride = [] { return true; };
        showView();
        connect();
        row.open(*m_view);
        settle();
        ASSERT_NE(m_view->ChatPanel(), nullptr);
        EXPECT_TRUE(m_view->ChatPanel()->isVisible());
        EXPECT_EQ(m_core.peerTexts(),
            std::vector<std::string> {R"({"protocol":"tn-chat-v1","type":"history"})"});
    }
}

TEST_F(SessionChatTest, HistoryPagesStartOverOrAddOlderOnesAndOfferOlderMessages)
{
    connect();
    SessionChatPanel *panel = openChat();
    ASSERT_NE(panel, nullptr);
    auto *older = find<QPushButton>("ChatOlderButton");
    EXPECT_FALSE(older->isVisibleTo(panel));

    // The newest page: it replaces what was there, in order of number.
    fromHost(Value {{"type", "message"}, {"text", "before the page"}});
    fromHost(Value {{"type", "history-start"}});
    fromHost(Value {{"type", "history-item"}, {"number", 58}, {"text", "b"}, {"from", "remote"}});
    fromHost(Value {{"type", "history-item"}, {"number", 57}, {"text", "a"}, {"from", "owner"}});
    fromHost(Value {{"type", "history-end"}, {"number", 57}, {"more", true}});
    EXPECT_EQ(bubbleTexts(), (QStringList {"a", "b"}));
    EXPECT_EQ(bubbleNames(), (QStringList {"Biuro <b>1</b>", "Ty"}));
    EXPECT_EQ(panel->OldestNumber(), 57);
    EXPECT_TRUE(older->isVisibleTo(panel));

    // The older button asks for the page before the first message and waits for it.
    m_core.calls.clear();
    QTest::mouseClick(older, Qt::LeftButton);
    settle();
    ASSERT_EQ(m_core.peerTexts().size(), 1u);
    EXPECT_EQ(m_core.peerTexts()[0], R"({"protocol":"tn-chat-v1","type":"history","before":57})");
    EXPECT_FALSE(older->isEnabled());

    // A page before 57 keeps the list; the older message goes first.
    fromHost(Value {{"type", "history-start"}, {"before", 57}});
    EXPECT_EQ(m_view->Chat().Size(), 2u);
    fromHost(Value {{"type", "history-item"}, {"number", 1}, {"text", "first"}, {"from", "owner"}});
    fromHost(Value {{"type", "history-end"}, {"number", 1}, {"more", true}});
    EXPECT_EQ(bubbleTexts(), (QStringList {"first", "a", "b"}));
    EXPECT_TRUE(older->isVisibleTo(panel));
    EXPECT_TRUE(older->isEnabled());

    // A first number of 0 or none hides the button; "more" missing reads as false.
    const struct
    {
        const char *name;
        Value item;
        Value end;
    } rows[] = {
        {"first number 0", Value {{"type", "history-item"}, {"number", 0}, {"text", "z"}},
            Value {{"type", "history-end"}, {"more", true}}},
        {"no number", Value {{"type", "message"}, {"text", "z"}},
            Value {{"type", "history-end"}, {"more", true}}},
        {"no more", Value {{"type", "history-item"}, {"number", 1}, {"text", "z"}},
            Value {{"type", "history-end"}}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        fromHost(Value {{"type", "history-start"}});
        fromHost(row.item);
        fromHost(row.end);
        EXPECT_EQ(bubbleTexts(), QStringList {"z"});
        EXPECT_FALSE(older->isVisibleTo(panel));
    }
    // Types the panel does not act on change nothing.
    for (const char *ignored : {"ready", "clear-ready", "history-unavailable", "party"}) {
        fromHost(Value {{"type", ignored}, {"text", "q"}, {"number", 99}});
        EXPECT_EQ(bubbleTexts(), QStringList {"z"}) << ignored;
        EXPECT_EQ(m_view->Chat().Size(), 1u) << ignored;
    }
}

// The host keeps the user's message but never sends it back: a newest page asked for before the
// send cannot hold it and must not take it away; a page asked for after it holds it, numbered.
TEST_F(SessionChatTest, AMessageSentWhilePagesAreOnTheirWayIsShownOnceAtTheEnd)
{
    enum class Step {
        Reattach, // the rail closed and opened: one more request
        OpenAgain, // OpenMode("chat") on the open chat: two more
        Reconnect, // the connection drops with a request open and comes back on the chat: two
        Send,
        Page, // the newest page without the message
        PageWithIt, // the newest page holding it with its number
    };
    const Value earlier {
        {"type", "history-item"}, {"number", 1}, {"text", "earlier"}, {"from", "owner"}};
    const Value itself {
        {"type", "history-item"}, {"number", 2}, {"text", "hi"}, {"from", "remote"}};
    const struct
    {
        const char *name;
        std::vector<Step> steps;
        std::size_t requests;
        bool numbered;
    } rows[] = {
        {"request, send, page", {Step::Send, Step::Page}, 1, false},
        {"send, request, a page that holds it",
            {Step::Page, Step::Send, Step::Reattach, Step::PageWithIt}, 2, true},
        {"two pages outstanding, both answered after the send",
            {Step::Page, Step::OpenAgain, Step::Send, Step::Page, Step::Page}, 3, false},
        {"a request lost with its connection, then send, request, a page that holds it",
            {Step::Reconnect, Step::Page, Step::Page, Step::Send, Step::Reattach, Step::PageWithIt},
            4, true},
    };
    const std::string shown = "earlier | hi";
    auto shownText = [&] { return bubbleTexts().join(QStringLiteral(" | ")).toStdString(); };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        connect();
        ASSERT_NE(openChat(), nullptr);
        for (std::size_t i = 0; i < row.steps.size(); ++i) {
            const Step step = row.steps[i];
            switch (step) {
            case Step::Reattach:
                m_view->ToggleRailClick();
                m_view->ToggleRailClick();
                break;
            case Step::OpenAgain:
                m_view->OpenMode(QStringLiteral("chat"));
                break;
            case Step::Reconnect:
                m_view->ReconnectFunction = []() -> QCoro::Task<Outcome<std::string>> {
                    co_return std::string("client_again");
                };
                m_view->Receive(engine(Value {{"type", "onHostDisconnected"}}));
                settle();
                m_clock.advance(ReconnectTiming::kFirstWait);
                settle();
                ASSERT_EQ(m_view->ConnectionId(), "client_again");
                m_view->Receive(engine(Value {{"type", "onHostConnected"}}));
                break;
            case Step::Send:
                type(QStringLiteral("hi"));
                QTest::mouseClick(find<QPushButton>("ChatSendButton"), Qt::LeftButton);
                break;
            case Step::Page:
            case Step::PageWithIt:
                fromHost(Value {{"type", "history-start"}});
                fromHost(earlier);
                if (step == Step::PageWithIt)
                    fromHost(itself);
                if (i + 1 == row.steps.size()) {
                    EXPECT_EQ(shownText(), shown) << "while the last page comes";
                }
                fromHost(Value {{"type", "history-end"}, {"number", 1}});
                break;
            }
            settle();
        }
        std::size_t requests = 0;
        for (const std::string &text : m_core.peerTexts())
            requests += text == R"({"protocol":"tn-chat-v1","type":"history"})";
        EXPECT_EQ(requests, row.requests);
        EXPECT_EQ(shownText(), shown);
        EXPECT_EQ(bubbleNames().join(QStringLiteral(" | ")).toStdString(), "Biuro <b>1</b> | Ty");
        EXPECT_EQ(m_view->Chat().Size(), 2u);
        EXPECT_EQ(m_view->Chat().Entries().back().contains("number"), row.numbered);
    }
}

TEST_F(SessionChatTest, EnterSendsAndShiftEnterBreaksTheLine)
{
    connect();
    SessionChatPanel *panel = openChat();
    ASSERT_NE(panel, nullptr);
    auto *box = find<ChatMessageBox>("ChatMessageBox");
    box->setFocus();
    QTest::keyClicks(box, QStringLiteral("  dzien"));
    QTest::keyClick(box, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(box, QStringLiteral("dobry  "));
    EXPECT_EQ(box->toPlainText(), QStringLiteral("  dzien\ndobry  "));
    m_core.calls.clear();
    QTest::keyClick(box, Qt::Key_Return);
    settle();
    ASSERT_EQ(m_core.peerTexts().size(), 1u);
    EXPECT_EQ(m_core.peerFrames("tn-chat-v1")[0],
        chatFrame(Value {{"type", "message"}, {"text", "dzien\ndobry"}}));
    EXPECT_EQ(box->toPlainText(), QString());
    EXPECT_EQ(bubbleTexts(), QStringList {QStringLiteral("dzien\ndobry")});
    EXPECT_EQ(bubbleNames(), QStringList {"Ty"});
    EXPECT_TRUE(panel->Bubbles()[0]->Own());
    EXPECT_EQ(
        m_view->Chat().Entries().back(), (Value {{"text", "dzien\ndobry"}, {"from", "remote"}}));

    // What may not be sent stays in the box and sends nothing.
    const QString letter = QString::fromUtf8("ą");
    for (const QString &text : {letter.repeated(1001), QStringLiteral("     ")}) {
        m_core.calls.clear();
        type(text);
        QTest::mouseClick(find<QPushButton>("ChatSendButton"), Qt::LeftButton);
        settle();
        EXPECT_TRUE(m_core.peerTexts().empty());
        EXPECT_EQ(box->toPlainText(), text);
    }
    type(letter.repeated(1000));
    QTest::mouseClick(find<QPushButton>("ChatSendButton"), Qt::LeftButton);
    settle();
    ASSERT_EQ(m_core.peerTexts().size(), 1u);
    EXPECT_EQ(box->toPlainText(), QString());
}

TEST_F(SessionChatTest, ASendThatDidNotGoOutKeepsTheTextAndSaysSo)
{
    const struct
    {
        const char *name;
        bool connected;
        bool refusing;
    } rows[] = {
        {"not connected", false, false},
        {"refused by the core", true, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        if (row.connected)
            connect();
        SessionChatPanel *panel = openChat();
        ASSERT_NE(panel, nullptr);
        m_core.refusingPeer = row.refusing;
        m_core.calls.clear();
        type(QStringLiteral("halo"));
        QTest::mouseClick(find<QPushButton>("ChatSendButton"), Qt::LeftButton);
        settle();
        EXPECT_TRUE(m_core.peerTexts().empty());
        EXPECT_EQ(find<ChatMessageBox>("ChatMessageBox")->toPlainText(), QStringLiteral("halo"));
        EXPECT_EQ(find<QLabel>("ChatStatus")->text(),
            QString::fromUtf8("Nie udało się wykonać operacji."));
        EXPECT_EQ(m_view->Chat().Size(), 0u);
        EXPECT_TRUE(panel->Bubbles().empty());
    }
}

TEST_F(SessionChatTest, ClearingAsksFirstAndTheBubblesGoWhenTheHostHasCleared)
{
    connect();
    SessionChatPanel *panel = openChat();
    ASSERT_NE(panel, nullptr);
    fromHost(Value {{"type", "message"}, {"text", "one"}});

    const struct
    {
        const char *name;
        const char *answer;
        bool sent;
    } rows[] = {{"declined", "Nie", false}, {"confirmed", "Tak", true}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        m_core.calls.clear();
        QTest::mouseClick(find<QPushButton>("ChatClearButton"), Qt::LeftButton);
        QDialog *dialog = nullptr;
        ASSERT_TRUE(testing::WaitUntil([&] {
            dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
            return dialog != nullptr;
        }));
        const QLabel *question = nullptr;
        for (QLabel *label : dialog->findChildren<QLabel *>()) {
            if (label->text() == QString::fromUtf8("Wyczyścić rozmowę?"))
                question = label;
        }
        EXPECT_NE(question, nullptr);
        for (QPushButton *b : dialog->findChildren<QPushButton *>()) {
            if (b->text() == QString::fromUtf8(row.answer))
                QTest::mouseClick(b, Qt::LeftButton);
        }
        settle();
        EXPECT_EQ(m_core.peerTexts(),
            row.sent ? std::vector<std::string> {R"({"protocol":"tn-chat-v1","type":"clear"})"}
                     : std::vector<std::string> {});
        EXPECT_EQ(bubbleTexts(), QStringList {"one"}) << "kept until the host answers";
    }
    fromHost(Value {{"type", "clear-failed"}});
    EXPECT_EQ(
        find<QLabel>("ChatStatus")->text(), QString::fromUtf8("Nie udało się wykonać operacji."));
    EXPECT_EQ(bubbleTexts(), QStringList {"one"});
    fromHost(Value {{"type", "cleared"}});
    EXPECT_TRUE(bubbleTexts().isEmpty());
    EXPECT_EQ(m_view->Chat().Size(), 0u);
}

TEST_F(SessionChatTest, ThePanelOutlivesTheRailAndItsBoxFollowsTheConnection)
{
    connect();
    SessionChatPanel *panel = openChat();
    ASSERT_NE(panel, nullptr);
    fromHost(Value {{"type", "message"}, {"text", "kept"}});
    auto *box = find<ChatMessageBox>("ChatMessageBox");
    EXPECT_TRUE(box->isEnabled());

    // The devices tab and back: the same panel, attached again with a new history request.
    find<QPushButton>("RailDevicesTab")->click();
    ASSERT_TRUE(testing::WaitUntil([&] { return !panel->isVisible(); }));
    EXPECT_EQ(m_view->ChatPanel(), panel);
    m_core.calls.clear();
    find<QPushButton>("RailChatTab")->click();
    ASSERT_TRUE(testing::WaitUntil([&] { return panel->isVisible(); }));
    EXPECT_EQ(m_core.peerTexts(),
        std::vector<std::string> {R"({"protocol":"tn-chat-v1","type":"history"})"});
    // Closing and opening the rail.
    m_view->ToggleRailClick();
    EXPECT_FALSE(panel->isVisible());
    m_view->ToggleRailClick();
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(m_view->ChatPanel(), panel);
    EXPECT_EQ(bubbleTexts(), QStringList {"kept"});

    // 501 messages: the panel shows the history's 500.
    for (int i = 0; i < 500; ++i)
        fromHost(Value {{"type", "message"}, {"text", std::to_string(i)}});
    EXPECT_EQ(panel->Bubbles().size(), 500u);
    EXPECT_EQ(bubbleTexts().front(), QStringLiteral("0"));

    // The end of the session disables the box; a reconnection enables it again.
    m_view->End(QStringLiteral("Sesja zakończona"));
    EXPECT_FALSE(box->isEnabled());
}

// The chat under the application's own styles, light, as a person sees it.
class SessionChatLookTest : public SessionChatTest
{
protected:
    void SetUp() override
    {
        SessionChatTest::SetUp();
        testing::UseLightLook();
    }
    void TearDown() override
    {
        SessionChatTest::TearDown();
        Appearance::ResetForTesting();
    }
    // What the window shows inside a widget, backgrounds behind it included: the share of the
    // pixels that are the primary blue, and the commonest colour, which is the fill.
    struct Shown
    {
        double blue = 0;
        QColor fill;
    };
    static Shown shownInside(QWidget *widget)
    {
        QWidget *window = widget->window();
        const QImage image = window->grab().toImage();
        const QRect area(widget->mapTo(window, QPoint(0, 0)), widget->size());
        int blue = 0;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.blue() > c.red() + 100 && c.blue() > c.green() + 40)
                    ++blue;
            }
        }
        Shown out;
        out.blue = double(blue) / double(area.width() * area.height());
        out.fill = testing::MostCommonColour(image, area);
        return out;
    }
};

TEST_F(SessionChatLookTest, TheSendButtonIsThePrimaryBlueOneAtTheIconButtonsSize)
{
    connect();
    ASSERT_NE(openChat(), nullptr);
    auto *send = find<QPushButton>("ChatSendButton");
    auto *clear = find<QPushButton>("ChatClearButton");
    EXPECT_EQ(send->size(), clear->size());

    const Shown still = shownInside(send);
    EXPECT_GT(still.blue, 0.6) << still.fill.name().toStdString();
    // The panel's other icon button stays clear: only its thin glyph is blue.
    EXPECT_LT(shownInside(clear).blue, 0.25);

    // Under the pointer: the darker primary blue.
    QTest::mouseMove(send, send->rect().center());
    ASSERT_TRUE(testing::WaitUntil([&] { return send->underMouse(); }));
    const Shown hovered = shownInside(send);
    EXPECT_GT(hovered.blue, 0.6) << hovered.fill.name().toStdString();
    EXPECT_LT(hovered.fill.lightness(), still.fill.lightness());
    QTest::mouseMove(find("Viewport"), QPoint(5, 5));
    ASSERT_TRUE(testing::WaitUntil([&] { return !send->underMouse(); }));

    // Disabled: the same blue, faded.
    send->setEnabled(false);
    const Shown disabled = shownInside(send);
    EXPECT_GT(disabled.fill.blue(), disabled.fill.red() + 30) << disabled.fill.name().toStdString();
    EXPECT_GT(disabled.fill.lightness(), still.fill.lightness());
    EXPECT_LT(disabled.blue, 0.1);
}

// The message box is a text box as the single-line ones are, in both themes: its placeholder
// and a typed text start inside its border and padding (1 + 12 across, 1 + 9 down), its corners
// are round (each corner pixel shows what the box stands on, neither its border nor its
// ground), its edge is the border colour and its inside the inputs' ground; it grows with the
// lines typed, none hidden behind a scroll bar.
TEST_F(SessionChatLookTest, TheMessageBoxIsFramedAndPaddedAsEveryTextBox)
{
    connect();
    ASSERT_NE(openChat(), nullptr);
    auto *box = find<ChatMessageBox>("ChatMessageBox");
    for (const char *theme : {"light", "dark"}) {
        Appearance::Select(QString::fromLatin1(theme));
        for (const char *text : {"", "Halo", "Halo\nczy\njestem"}) {
            SCOPED_TRACE(std::string(theme) + ", \"" + text + "\"");
            box->setPlainText(QString::fromLatin1(text));
            // The rail makes room for a taller box, and every line shows without a scroll bar.
            ASSERT_TRUE(testing::WaitUntil([&] {
                return box->visibleRegion().boundingRect().size() == box->size()
                    && !box->verticalScrollBar()->isVisible();
            }));
            const testing::WindowLook look(*box->window());
            const QImage &picture = look.Picture();
            const QRect area = look.Shown(box, box->rect());
            ASSERT_EQ(area.size(), box->size());
            const QColor inside = Appearance::Brush(QStringLiteral("#F4F7FB"))->color();
            const auto at = [&](const QPoint &point) {
                return picture.pixelColor(point).name().toStdString();
            };
            const std::string border
                = Appearance::Brush(QStringLiteral("#CFDCE7"))->color().name().toStdString();
            EXPECT_EQ(testing::MostCommonColour(picture, area).name(), inside.name());
            EXPECT_EQ(at(QPoint(area.center().x(), area.top())), border);
            EXPECT_EQ(at(QPoint(area.left(), area.center().y())), border);
            // What the box stands on, beside it.
            const std::string ground = at(QPoint(area.left() - 2, area.center().y()));
            for (const QPoint &corner :
                {area.topLeft(), area.topRight(), area.bottomLeft(), area.bottomRight()}) {
                EXPECT_EQ(at(corner), ground) << corner.x() << "," << corner.y();
            }
            // The first column and row of the text's ink inside the border and its rounded
            // corners.
            int left = area.width(), top = area.height();
            for (int y = area.top() + 3; y <= area.bottom() - 3; ++y) {
                for (int x = area.left() + 3; x <= area.right() - 3; ++x) {
                    if (testing::ContrastRatio(picture.pixelColor(x, y), inside) > 1.5) {
                        left = std::min(left, x - area.left());
                        top = std::min(top, y - area.top());
                    }
                }
            }
            EXPECT_GE(left, 13);
            EXPECT_LE(left, 20);
            EXPECT_GE(top, 10);
            RecordProperty(std::string(theme) + " \"" + text + "\" inset",
                std::to_string(left) + " across, " + std::to_string(top) + " down");
        }
    }
}

} // namespace
} // namespace desktop
