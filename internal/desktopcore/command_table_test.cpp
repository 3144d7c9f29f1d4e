#include "internal/desktopcore/command_table.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

namespace desktopcore {
namespace {

using base::json::Value;

class FakeSession : public ControllerSession
{
public:
    base::Status command(const Value &message) override
    {
        messages.push_back(message);
        return {};
    }
    void end() override { endCalls++; }
    bool ended() const override { return signalledEnd; }

    std::vector<Value> messages;
    int endCalls = 0;
    bool signalledEnd = false;
};

class CommandTableTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "test";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }

    base::Result<Value> run(Request r)
    {
        if (CommandTable::isInline(r.command))
            return table.dispatchInline(r);
        return QCoro::waitFor(table.dispatch(r));
    }

    static Request req(std::string command, std::string value = {})
    {
        Request r;
        r.id = 1;
        r.command = std::move(command);
        r.value = std::move(value);
        return r;
    }

    std::string errorOf(Request r)
    {
        auto out = run(std::move(r));
        return out ? std::string() : out.error().text();
    }

    CoreState state;
    CommandTable table {state};
};

TEST_F(CommandTableTest, CommandNamesAreExact)
{
    EXPECT_EQ(errorOf(req("no-such-command")), "INVALID_COMMAND");
    EXPECT_EQ(errorOf(req("Contacts")), "INVALID_COMMAND");
    EXPECT_EQ(errorOf(req("diagnostics-flush ")), "INVALID_COMMAND");
    // Known commands whose feature is not built answer NOT_SUPPORTED, never INVALID_COMMAND.
    for (const char *name : {"login", "contacts", "usage", "credential-remove", "host-status"})
        EXPECT_EQ(errorOf(req(name)), "NOT_SUPPORTED") << name;
}

TEST_F(CommandTableTest, ArgumentChecks)
{
    struct Case
    {
        const char *command;
        std::string value;
        const char *error;
    };
    std::string ids100 = "[";
    for (int i = 0; i < 100; ++i)
        ids100 += std::string(i ? "," : "") + "\"123456789012\"";
    const std::string ids101 = ids100 + ",\"123456789012\"]";
    ids100 += "]";
    const Case cases[] = {
        {"presence", ids100, "NOT_SUPPORTED"},
        {"presence", "null", "NOT_SUPPORTED"},
        {"presence", ids101, "INVALID_DEVICE"},
        {"presence", "", "INVALID_DEVICE"},
        {"presence", "[\"1\",2]", "INVALID_DEVICE"},
        {"presence", "{}", "INVALID_DEVICE"},
        {"update-download", "0", "INVALID_COMMAND"},
        {"update-download", "abc", "INVALID_COMMAND"},
        {"update-download", "-5", "INVALID_COMMAND"},
        {"update-download", "", "NOT_SUPPORTED"},
        {"update-download", "63", "NOT_SUPPORTED"},
        {"update-launch", "", "INVALID_COMMAND"},
        {"update-launch", "12a", "INVALID_COMMAND"},
        {"diagnostics-seal", std::string(524289, 'A'), "INVALID_COMMAND"},
        {"diagnostics-seal", "not base64!", "INVALID_COMMAND"},
        {"diagnostics-seal", "aGVsbG8=", "NOT_SUPPORTED"},
        {"diagnostics-upload", "%%%", "INVALID_DIAGNOSTIC"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(errorOf(req(c.command, c.value)), c.error)
            << c.command << " " << c.value.substr(0, 20);
}

TEST_F(CommandTableTest, NativeAndDisconnectUseTheSessionTable)
{
    Request native = req("native");
    native.connection = "client_123456789012";
    native.message = Value {{"type", "keyEvent"}};
    EXPECT_EQ(errorOf(native), "SESSION_CLOSED");

    Request disconnect = req("disconnect");
    disconnect.connection = "client_000000000000";
    auto answer = run(disconnect);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, Value(true));

    auto session = std::make_shared<FakeSession>();
    state.sessions.insert("client_123456789012", session);
    answer = run(native);
    ASSERT_TRUE(answer);
    ASSERT_EQ(session->messages.size(), 1u);
    EXPECT_EQ(session->messages[0]["type"], "keyEvent");

    disconnect.connection = "client_123456789012";
    EXPECT_TRUE(run(disconnect));
    EXPECT_EQ(session->endCalls, 1);
    EXPECT_EQ(errorOf(native), "SESSION_CLOSED");
}

TEST_F(CommandTableTest, SessionLimitCountsOnlyLiveSessions)
{
    std::vector<std::shared_ptr<FakeSession>> sessions;
    for (int i = 0; i < 8; ++i) {
        sessions.push_back(std::make_shared<FakeSession>());
        state.sessions.insert("client_00000000000" + std::to_string(i), sessions.back());
    }
    EXPECT_EQ(errorOf(req("connect")), "SESSION_LIMIT");
    sessions[3]->signalledEnd = true;
    EXPECT_NE(errorOf(req("connect")), "SESSION_LIMIT");
    EXPECT_EQ(state.sessions.size(), 7u);
}

} // namespace
} // namespace desktopcore
