/*
 * Gives the account client's tests a loopback server that answers each request from a table the
 * test fills in, then keeps a record of every request it got. ScriptedApi starts listening when it
 * is constructed. Tests load answers through answer, answerRaw or the canned signInAnswers and
 * guestAnswers. They then point an account made by makeAccount at origin() and check seen or
 * targets() afterwards. run blocks on a coroutine so tests can stay sequential, and errorOf turns
 * success into an empty string.
 */
#pragma once

// Helpers for the account client's tests: a scripted stand-in server that answers each path
// as told and records what it was sent, and accounts whose stores live in the test's folder.

#include "internal/desktopcore/account.h"
#include "internal/net/loopback_server.h"
#include "internal/net/test_support.h"
#include "internal/platform/data_protection_fake.h"

#include <QCoro/QCoroTask>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace desktopcore::testing {

using base::json::Value;

using net::testing::ensureApp;

// Fixed values that the scripted answers hand out, so tests can compare them with what the account
// later stores or sends.
inline const std::string kUserId = "userUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU";
inline const std::string kSalt = "vault-salt-1";
inline const QByteArray kSessionCookie(43, 's');
inline const std::string kCsrf(43, 'c');

struct ScriptedAnswer
{
    int status = 200;
    QByteArray body;
    net::HttpHeaders headers;
};

// Answers "METHOD path" (or just the path) from a table; 404 for anything else.
class ScriptedApi
{
public:
    ScriptedApi()
    {
        // A failed listen only marks the test as failed; construction still goes on.
        EXPECT_TRUE(m_server.listen());
        m_server.setHandler(
            [this](net::HttpServerRequest r) -> QCoro::Task<net::HttpServerResponse> {
                // Every request is recorded before the lookup, including ones that get the 404.
                seen.append(r);
                const std::string path = r.target.toStdString();
                // An exact "METHOD path" entry wins over a bare path entry. If both "GET /x" and
                // "/x" are set, a GET uses the first and a POST falls back to the second.
                auto it = answers.find(r.method.toStdString() + " " + path);
                if (it == answers.end())
                    it = answers.find(path);
                net::HttpServerResponse reply;
                if (it == answers.end()) {
                    reply = net::HttpServerResponse::text(404, "no such path");
                } else {
                    // The scripted body is always labelled as JSON, even when answerRaw supplied
                    // it.
                    reply = net::HttpServerResponse::text(
                        it->second.status, it->second.body, "application/json");
                    for (const auto &[name, value] : it->second.headers)
                        reply.setHeader(name, value);
                }
                co_return reply;
            });
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_server.port()); }

    void answer(
        const std::string &route, int status, const Value &body, net::HttpHeaders headers = {})
    {
        // Answering a route again replaces its earlier entry.
        answers[route] = {status, QByteArray::fromStdString(base::json::Encode(body)), headers};
    }
    void answerRaw(const std::string &route, int status, QByteArray body)
    {
        answers[route] = {status, std::move(body), {}};
    }
    // A sign-in answer for kUserId with its session cookie.
    void signInAnswers(const std::string &csrf = kCsrf, std::int64_t expiresAt = 0)
    {
        // A zero expiry means one hour from now. At 1000 seconds past the epoch this gives 4600.
        if (expiresAt == 0)
            expiresAt = QDateTime::currentSecsSinceEpoch() + 3600;
        const Value signedIn = {{"user", {{"id", kUserId}, {"username", "ala"}, {"admin", true}}},
            {"csrf", csrf}, {"vault_salt", kSalt}, {"vault_origins", Value::array()},
            {"expires_at", expiresAt}};
        // Login and the session check return the same body and cookie, so a fresh sign-in and a
        // restored session look alike to the client.
        for (const char *route : {"POST /api/auth/login", "GET /api/auth/session"}) {
            answer(route, 200, signedIn,
                {{"Set-Cookie", "tn_session=" + kSessionCookie + "; Path=/"}});
        }
        // The first workspace shares the user's id, and the second is a team the user only belongs
        // to.
        answer("GET /api/workspaces", 200,
            {{"workspaces",
                {{{"id", kUserId}, {"name", "ala"}, {"role", "admin"}},
                    {{"id", std::string(43, 't')}, {"name", "Team"}, {"role", "member"}}}}});
    }
    void guestAnswers()
    {
        answer("POST /api/guest/session", 200, {{"csrf", std::string(43, 'g')}},
            {{"Set-Cookie", "tn_guest=" + QByteArray(43, 'q') + "; Path=/"}});
    }
    QList<QByteArray> targets() const
    {
        QList<QByteArray> out;
        // Gives entries in arrival order, as "METHOD target".
        for (const auto &r : seen)
            out.append(r.method + " " + r.target);
        return out;
    }

    std::map<std::string, ScriptedAnswer> answers;
    QList<net::HttpServerRequest> seen;

private:
    net::LoopbackServer m_server;
};

// An account whose stores are in folder, sealed with a fake protection, and whose key
// derivation is cheap.
inline std::unique_ptr<Account> makeAccount(const std::string &origin, const QTemporaryDir &folder,
    platform::DataProtection &protection, base::Clock *clock = nullptr)
{
    AccountOptions options;
    options.clock = clock;
    // Two iterations keep the vault key derivation fast in tests.
    options.vaultIterations = 2;
    options.protection = &protection;
    options.configRoot = folder.path().toStdString() + "/config";
    auto account = Account::NewAccount(origin, options);
    // On failure, the test is marked failed with the error's description and a null account is
    // returned.
    EXPECT_TRUE(account) << account.error().describe();
    return account ? std::move(*account) : nullptr;
}

template<class T>
T run(QCoro::Task<T> task)
{
    return QCoro::waitFor(std::move(task));
}

inline std::string errorOf(const base::Status &status)
{
    // Success yields an empty string, so a test can assert the exact error text in one comparison.
    return status ? std::string() : status.error().text();
}
template<class T>
std::string errorOf(const base::Result<T> &result)
{
    return result ? std::string() : result.error().text();
}

} // namespace desktopcore::testing
