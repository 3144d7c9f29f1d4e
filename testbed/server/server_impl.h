#pragma once

// Inside the testbed server: the state, the live connections and the handlers, shared by the
// files that implement one area each (accounts, directory, signalling, updates, control).

#include "testbed/server/catalog.h"
#include "testbed/server/http_frontend.h"
#include "testbed/server/server.h"
#include "testbed/server/state.h"

#include "internal/base/clock.h"
#include "internal/base/json.h"

#include <QPointer>
#include <QTimer>
#include <QWebSocket>

#include <deque>
#include <map>
#include <optional>
#include <set>

namespace testbed {

using base::json::Value;

// Who a request or a controller connection speaks for.
struct Principal
{
    bool guest = false;
    std::string id; // user id or guest id
    std::string name; // user name, or "Guest"
    std::string token; // the cookie's value
    bool operator==(const Principal &) const = default;
};

// One remote-control session, from the controller's authentication to its end.
struct RemoteSession
{
    enum class Phase { Requested, Approved, Active, Ended };
    SessionRecord record;
    Phase phase = Phase::Requested;
    Principal controller;
    std::uint64_t clientPeer = 0; // signalling peer of the controller
    // The host approved it and keeps an engine until it hears session_closed.
    bool hostHolds = false;
    std::int64_t statsAtMs = 0;
    // The reason of the host's session_end, kept also when the session had already ended.
    std::string hostEndReason;
};

struct SignalPeer
{
    enum class Role { Unknown, Host, Client };
    std::uint64_t id = 0;
    QPointer<QWebSocket> socket;
    Role role = Role::Unknown;
    std::optional<Principal> principal; // from the handshake's cookies
    std::string deviceId;
    std::string clientId;
    std::string multiSession;
    QTimer authTimer;
    bool closed = false;
};

struct HostState
{
    std::uint64_t peer = 0; // 0 while offline
    bool paused = false;
    Value metrics; // last host_metrics, null when none
};

struct SignalToken
{
    std::string deviceId;
    Principal owner;
    std::int64_t expiresAt = 0;
};

struct Subscriber
{
    std::shared_ptr<EventStream> stream;
    std::string userId;
    std::string workspaceId;
    std::string sessionToken;
};

struct HttpFault
{
    std::string method; // empty: any
    std::string path;
    bool prefix = false;
    int status = 500;
    std::string error;
    std::optional<QByteArray> body;
    QByteArray contentType = "application/json";
    bool drop = false;
    // Download faults, answered with the release's own bytes: "long" sends them and one byte
    // more without a length; "cut" sends the first cut bytes, then drops the connection.
    std::string stream;
    std::int64_t cut = 0;
    int remaining = 1; // negative: until cleared
};

struct AuthFault
{
    std::string role; // empty: any
    std::string deviceId;
    std::string code = "AUTH_REQUIRED";
    int remaining = 1;
};

struct DecisionDelay
{
    std::string deviceId;
    int ms = 0;
    int remaining = 1;
};

// What a checked REST request speaks for.
struct ApiContext
{
    const net::HttpServerRequest *request = nullptr;
    std::string origin; // scheme and Host of the request
    std::string path;
    std::string method;
    User *user = nullptr;
    AccountSession *session = nullptr;
    GuestSession *guest = nullptr;
    std::string workspaceId; // from X-Workspace-ID, or the user's own
    Value body; // parsed JSON body, null when none
};

struct Server::Impl
{
    explicit Impl(ServerOptions o);

    ServerOptions options;
    base::Clock *clock;
    std::unique_ptr<HttpFrontend> frontend;
    State state;
    std::optional<CatalogSigner> signer;

    std::map<std::uint64_t, std::unique_ptr<SignalPeer>> peers;
    std::uint64_t nextPeer = 1;
    std::map<std::string, HostState> hosts; // by device id
    std::map<std::string, SignalToken> signalTokens;
    std::map<std::string, RemoteSession> remoteSessions; // by client id, ended ones too
    std::vector<std::shared_ptr<Subscriber>> subscribers;
    QTimer keepAliveTimer;

    std::vector<HttpFault> httpFaults;
    std::vector<AuthFault> authFaults;
    std::vector<DecisionDelay> decisionDelays;
    std::int64_t reportLimit;

    Value requestLog = Value::array();
    std::int64_t requestSeq = 0;
    Value uploads = Value::array(); // diagnostic event batches
    Value reports = Value::array(); // diagnostic reports
    std::map<std::string, std::string> releaseCache;
    // "<platform>/<build>" -> SHA-256 of the cached bytes, so a catalog does not hash them again.
    std::map<std::string, std::string> digestCache;

    // server.cpp
    HttpReply handle(const net::HttpServerRequest &request);
    std::optional<HttpReply> checkWebSocket(const net::HttpServerRequest &request);
    std::string requestOrigin(const net::HttpServerRequest &request) const;
    std::optional<HttpReply> matchFault(const std::string &method, const std::string &path);
    // The first download fault for the path, taken off the list when used up.
    std::optional<HttpFault> takeStreamFault(const std::string &path);
    void logRequest(const net::HttpServerRequest &request, int status);
    void changed();
    std::int64_t now() const;
    std::int64_t nowMs() const;
    std::string cookieName(bool guest) const;
    QByteArray setCookie(bool guest, const std::string &value, std::int64_t maxAge) const;
    std::optional<std::string> cookie(const net::HttpServerRequest &request, bool guest) const;
    std::optional<Principal> principalOf(const net::HttpServerRequest &request);

    // rest_account.cpp
    HttpReply routeAccount(ApiContext &ctx);
    HttpReply routeGuest(ApiContext &ctx);
    Value signInAnswer(const User &user, const AccountSession &session) const;
    HttpReply startSession(const ApiContext &ctx, User &user);
    HttpReply diagnosticsEvents(ApiContext &ctx, const std::string &source, Value who);
    HttpReply diagnosticsReport(ApiContext &ctx, const std::string &source);
    HttpReply enrol(const net::HttpServerRequest &request);
    HttpReply hostDiagnostics(const net::HttpServerRequest &request);
    HttpReply signalTokenFor(ApiContext &ctx, const Principal &owner);

    // rest_directory.cpp
    // A new account with a fresh id and vault salt; null when no random token could be made.
    User *addUser(const std::string &username, const std::string &password, bool admin);
    // Pieces of the account routes.
    std::optional<HttpReply> admitSignedIn(ApiContext &ctx);
    HttpReply signInOrRegister(ApiContext &ctx);
    HttpReply changeAccount(ApiContext &ctx, User &user);
    HttpReply routeCredential(ApiContext &ctx, User &user);
    HttpReply routeDirectory(ApiContext &ctx, bool &handled);
    // Pieces of routeDirectory: PUT /api/contacts, GET /api/devices/usage and
    // POST /api/devices/metrics/refresh, each after its method and role checks.
    HttpReply saveContact(ApiContext &ctx, std::vector<Contact> &contacts);
    HttpReply deviceUsage(ApiContext &ctx);
    HttpReply refreshMetrics(ApiContext &ctx);
    HttpReply routeSessions(ApiContext &ctx, const std::string &role, bool &handled);
    HttpReply deviceStatus(ApiContext &ctx);
    HttpReply openEvents(ApiContext &ctx, const std::string &workspaceId);
    Value workspaceList(const User &user) const;
    std::string roleIn(const User &user, const std::string &workspaceId) const;
    std::vector<Contact> *contactsOf(const std::string &workspaceId);
    std::set<std::string> devicesVisibleTo(const User &user);
    Value sessionJson(const SessionRecord &record, bool active) const;
    Value sessionOverview(const std::function<bool(const SessionRecord &)> &visible);
    void notifyContacts(const std::string &workspaceId);
    void notifyPresence(const std::string &deviceId);
    void sendEvent(Subscriber &s, const std::string &event, const std::string &data);
    void expireSubscribers(const std::function<bool(const Subscriber &)> &which);

    // signalling.cpp
    void acceptSignal(QWebSocket *socket, const net::HttpServerRequest &upgrade);
    void onSignalText(std::uint64_t peerId, const QString &text);
    void onSignalClosed(std::uint64_t peerId);
    void authenticate(SignalPeer &peer, const Value &message);
    void onHostMessage(SignalPeer &peer, const Value &message);
    void onClientMessage(SignalPeer &peer, const Value &message);
    void applyDecision(const std::string &deviceId, const std::string &clientId, bool allow,
        const std::string &reason);
    void endRemoteSession(RemoteSession &session, const std::string &code);
    void sendTo(std::uint64_t peerId, const Value &message);
    SignalPeer *hostPeer(const std::string &deviceId);
    bool dropPeer(std::uint64_t peerId);
    std::size_t openSessionsOf(const std::string &deviceId) const;

    // updates.cpp
    HttpReply catalog(const net::HttpServerRequest &request);
    HttpReply download(const std::string &path, bool head);
    // The cached bytes of a release file; valid until the release list changes.
    base::Result<const std::string *> releaseFile(
        const std::string &platform, const Release &release);
    std::string releaseDigest(
        const std::string &platform, const Release &release, const std::string &bytes);

    // control_api.cpp
    HttpReply control(const net::HttpServerRequest &request, const std::string &path);
    HttpReply controlRead(const net::HttpServerRequest &request, const std::string &call);
    // Calls of control that change the server's state.
    HttpReply controlEvent(const Value &body);
    HttpReply controlSessions(const std::string &call, User *user, bool anyUser);
    HttpReply controlFault(const Value &body);
    HttpReply controlDrop(const Value &body);
    HttpReply controlSend(const Value &body);
    HttpReply controlReleases(const Value &body);
    HttpReply controlAddUser(const Value &body);
    HttpReply controlAddDevice(const Value &body);
    Value stateJson();
};

// Field helpers for request bodies.
std::string textOf(const Value &object, const char *key);
bool isDeviceId(std::string_view id);
bool isWorkspaceId(std::string_view id);
bool isClientId(std::string_view id);
bool validAccountPassword(std::string_view password);
base::Result<std::string> newToken(); // 43 characters

} // namespace testbed
