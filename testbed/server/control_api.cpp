// The control API for tests, served under /testbed/ only when the server was started with it.
// Reads: GET state, requests[?since=<seq>], diagnostics. Changes (POST, JSON body):
//   fault         {kind:"http", method?, path, prefix?, status?, error?, body?, content_type?,
//                  drop?, stream?:"long"|"cut", cut?, count?}
//                  | {kind:"refuse-auth", role?, device_id?, code?, count?}
//                  | {kind:"delay-decision", ms, device_id?, count?}; count -1: until cleared
//   clear         {requests?, diagnostics?}: drops every fault, and the logs when asked
//   drop          {device_id} | {client_id} | {streams:true, user_id?}
//   event         {event?:"directory", data: object or text, account_id?, workspace_id?}
//   expire        {user_id? | username?}: sign-ins end, their event streams hear auth_required
//   end-session   {client_id, code?:"SESSION_ENDED"}
//   send          {device_id | client_id, message}
//   rotate-csrf   {user_id? | username?}
//   config        {report_limit?, host_features?, ice_servers?}
//   releases      {platform, releases:[{version, build, size?, file?, sha256?}]}: newest first;
//                 an empty list removes the platform
//   users         {username, password, admin?}
//   devices       {id?, secret?, name?}
//   save          {path?}

#include "testbed/server/server_impl.h"

#include "internal/base/crypto.h"

#include <QUrlQuery>

namespace testbed {

namespace {

// Gives each phase the lower-case name that the state snapshot reports under "phase"; the final
// return covers values outside the four enumerators.
std::string phaseName(RemoteSession::Phase phase)
{
    switch (phase) {
    case RemoteSession::Phase::Requested:
        return "requested";
    case RemoteSession::Phase::Approved:
        return "approved";
    case RemoteSession::Phase::Active:
        return "active";
    case RemoteSession::Phase::Ended:
        return "ended";
    }
    return {};
}

// Reads a number under key, else the fallback: a missing key, null or a string such as "5" all
// give the fallback.
int intOf(const Value &object, const char *key, int fallback)
{
    auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<int>() : fallback;
}

// Only a JSON true counts; false, a missing key, 1 and the string "true" all read as false.
bool flagOf(const Value &object, const char *key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

} // namespace

// Builds the snapshot that GET state returns. Credentials appear as ids only, and contacts,
// guests, history, uploads, reports and each fault list appear as counts.
Value Server::Impl::stateJson()
{
    Value users = Value::array();
    for (const User &u : state.users) {
        Value credentials = Value::array();
        for (const auto &[id, c] : u.credentials)
            credentials.push_back(id);
        users.push_back({{"id", u.id}, {"username", u.username}, {"admin", u.admin},
            {"vault_salt", u.vaultSalt}, {"vault_revision", u.vaultRevision},
            {"credentials", credentials}, {"contacts", u.contacts.size()}});
    }
    Value devices = Value::array();
    for (const Device &d : state.devices) {
        // A device counts as online when its host state holds a non-zero peer id.
        const HostState &host = hosts[d.id];
        Value entry = {{"id", d.id}, {"name", d.name}, {"online", host.peer != 0},
            {"paused", host.paused}, {"metrics", host.metrics}};
        // multi_session appears only when hostPeer returns a peer for the device.
        if (SignalPeer *peer = hostPeer(d.id))
            entry["multi_session"] = peer->multiSession;
        devices.push_back(entry);
    }
    Value signIns = Value::array();
    for (const AccountSession &s : state.sessions) {
        signIns.push_back({{"user_id", s.userId}, {"csrf", s.csrf}, {"expires_at", s.expiresAt}});
    }
    Value sessions = Value::array();
    // One entry for each entry of remoteSessions, whatever its phase, with the route and byte
    // counters from the session record.
    for (const auto &[id, s] : remoteSessions) {
        sessions.push_back(
            {{"client_id", id}, {"device_id", s.record.deviceId}, {"phase", phaseName(s.phase)},
                {"controller_id", s.controller.id}, {"guest", s.controller.guest},
                {"host_holds", s.hostHolds}, {"end_code", s.record.endCode},
                {"host_end_reason", s.hostEndReason}, {"route", s.record.route},
                {"received_bytes", s.record.receivedBytes}, {"sent_bytes", s.record.sentBytes}});
    }
    Value streams = Value::array();
    for (const auto &s : subscribers)
        streams.push_back({{"user_id", s->userId}, {"workspace_id", s->workspaceId}});
    // catalog_public_key is empty text when no signer is set.
    return {{"users", users}, {"devices", devices}, {"sign_ins", signIns},
        {"guests", state.guests.size()}, {"remote_sessions", sessions},
        {"history", state.history.size()}, {"streams", streams}, {"uploads", uploads.size()},
        {"reports", reports.size()},
        {"faults",
            {{"http", httpFaults.size()}, {"auth", authFaults.size()},
                {"decision_delays", decisionDelays.size()}}},
        {"report_limit", reportLimit},
        {"catalog_public_key", signer ? signer->publicKeyHex() : std::string()}};
}

HttpReply Server::Impl::control(const net::HttpServerRequest &request, const std::string &path)
{
    // Drops the nine-character "/testbed/" prefix, so "/testbed/end-session" gives the call
    // "end-session"; the path must start with that prefix.
    const std::string call = path.substr(9);
    if (request.method == "GET")
        return controlRead(request, call);
    if (request.method != "POST")
        return HttpReply::error(405, "METHOD_NOT_ALLOWED");
    // An empty body counts as {}, so calls such as clear need no body; unparsable text, or a body
    // that parses to an array or a number, is refused with 400.
    Value body = Value::object();
    if (!request.body.isEmpty()) {
        auto parsed = base::json::Parse(request.body.toStdString());
        if (!parsed || !parsed->is_object())
            return HttpReply::error(400, "INVALID_REQUEST", "body must be a JSON object");
        body = std::move(*parsed);
    }
    // user_id takes precedence over username; an unknown id or name gives nullptr.
    auto userFrom = [&]() -> User * {
        if (const std::string id = textOf(body, "user_id"); !id.empty())
            return state.findUser(id);
        if (const std::string name = textOf(body, "username"); !name.empty())
            return state.findUserByName(name);
        return nullptr;
    };
    // True when the body names no user at all, which controlSessions reads as every user; this
    // keeps "no user named" apart from "named user not found".
    const bool anyUser = textOf(body, "user_id").empty() && textOf(body, "username").empty();

    if (call == "fault") {
        return controlFault(body);
    }
    if (call == "clear") {
        // Every fault list is emptied on any clear; the request log and diagnostics are emptied
        // only when their flag is true.
        httpFaults.clear();
        authFaults.clear();
        decisionDelays.clear();
        if (flagOf(body, "requests"))
            requestLog = Value::array();
        if (flagOf(body, "diagnostics")) {
            uploads = Value::array();
            reports = Value::array();
        }
        return HttpReply::json(200, {{"ok", true}});
    }
    if (call == "drop") {
        return controlDrop(body);
    }
    if (call == "event") {
        return controlEvent(body);
    }
    if (call == "expire" || call == "rotate-csrf") {
        return controlSessions(call, userFrom(), anyUser);
    }
    if (call == "end-session") {
        auto it = remoteSessions.find(textOf(body, "client_id"));
        // An unknown client id and a session already ended both give 404, so a session is ended
        // through here at most once.
        if (it == remoteSessions.end() || it->second.phase == RemoteSession::Phase::Ended)
            return HttpReply::error(404, "SESSION_NOT_FOUND");
        const std::string code = textOf(body, "code");
        // Without a code the session ends with SESSION_ENDED.
        endRemoteSession(it->second, code.empty() ? "SESSION_ENDED" : code);
        return HttpReply::json(200, {{"ok", true}});
    }
    if (call == "send") {
        return controlSend(body);
    }
    if (call == "config") {
        // Each setting changes only when present with the right JSON type; a wrong type is ignored
        // without an error and the call still answers ok.
        if (body.contains("report_limit") && body["report_limit"].is_number())
            reportLimit = body["report_limit"].get<std::int64_t>();
        if (body.contains("host_features") && body["host_features"].is_array())
            state.hostFeatures = body["host_features"].get<std::vector<std::string>>();
        if (body.contains("ice_servers") && body["ice_servers"].is_array())
            state.iceServers = body["ice_servers"];
        return HttpReply::json(200, {{"ok", true}});
    }
    if (call == "releases") {
        return controlReleases(body);
    }
    if (call == "users") {
        return controlAddUser(body);
    }
    if (call == "devices") {
        return controlAddDevice(body);
    }
    if (call == "save") {
        // A path in the body wins over the configured save file; with neither, the call fails with
        // 400.
        const std::string target
            = textOf(body, "path").empty() ? options.saveFile.toStdString() : textOf(body, "path");
        if (target.empty())
            return HttpReply::error(400, "INVALID_REQUEST", "no path");
        if (auto saved = SaveState(state, target); !saved)
            return HttpReply::error(500, "STORAGE_ERROR", saved.error().describe());
        return HttpReply::json(200, {{"ok", true}});
    }
    // Any other call name gets 404.
    return HttpReply::error(404, "NOT_FOUND");
}

// Replaces the releases of one platform.
HttpReply Server::Impl::controlReleases(const Value &body)
{
    // A missing releases key reads as an empty list, which removes the platform; a releases value
    // that is not an array is refused.
    const std::string platform = textOf(body, "platform");
    const Value list = body.value("releases", Value::array());
    if (platform.empty() || !list.is_array())
        return HttpReply::error(400, "INVALID_REQUEST", "platform and releases");
    std::vector<Release> releases;
    // Every entry is checked before anything changes, so one non-object entry rejects the whole
    // list and leaves the catalog as it was.
    for (const Value &r : list) {
        if (!r.is_object())
            return HttpReply::error(400, "INVALID_REQUEST", "release");
        Release release;
        release.version = textOf(r, "version");
        // A missing build or size becomes 0, and missing text fields become empty.
        release.build = r.value("build", std::int64_t(0));
        release.size = r.value("size", std::int64_t(0));
        release.file = textOf(r, "file");
        release.sha256 = textOf(r, "sha256");
        releases.push_back(std::move(release));
    }
    // Drops cached bytes and digests of this platform so replaced builds are not served from
    // cache; the slash in the prefix keeps "linux-amd64" from also clearing keys under
    // "linux-amd64-beta/".
    for (auto *cache : {&releaseCache, &digestCache}) {
        std::erase_if(
            *cache, [&](const auto &entry) { return entry.first.starts_with(platform + "/"); });
    }
    // An empty list erases the platform rather than storing it with no releases.
    if (releases.empty())
        state.releases.erase(platform);
    else
        state.releases[platform] = std::move(releases);
    changed();
    return HttpReply::json(200, {{"ok", true}});
}

// Adds an account.
HttpReply Server::Impl::controlAddUser(const Value &body)
{
    const std::string username = textOf(body, "username");
    // An empty name and a name already taken both answer 409.
    if (username.empty() || state.findUserByName(username))
        return HttpReply::error(409, "ACCOUNT_UNAVAILABLE");
    const User *user = addUser(username, textOf(body, "password"), flagOf(body, "admin"));
    // A null from addUser is reported as a storage error.
    if (!user)
        return HttpReply::error(500, "STORAGE_ERROR");
    changed();
    return HttpReply::json(200, {{"id", user->id}});
}

// Adds a device, with a made-up id and secret unless given.
HttpReply Server::Impl::controlAddDevice(const Value &body)
{
    // Aggregate order is id, secret, name; an empty string means the value was not given.
    Device device {textOf(body, "id"), textOf(body, "secret"), textOf(body, "name")};
    if (device.id.empty()) {
        auto digits = base::RandomHex(6);
        if (!digits)
            return HttpReply::error(500, "STORAGE_ERROR");
        device.id.clear();
        // Maps each character to a decimal digit by its code modulo 10, keeping the length: "0a"
        // becomes "87", since '0' is 48 and 'a' is 97.
        for (char c : *digits)
            device.id += char('0' + (c % 10));
    }
    if (device.secret.empty()) {
        auto secret = newToken();
        if (!secret)
            return HttpReply::error(500, "STORAGE_ERROR");
        device.secret = *secret;
    }
    // A given or made-up id must pass isDeviceId and be unused; a clash answers 409 and is not
    // retried with a new id.
    if (!isDeviceId(device.id) || state.findDevice(device.id))
        return HttpReply::error(409, "INVALID_REQUEST", "device id");
    state.devices.push_back(device);
    changed();
    return HttpReply::json(200, {{"device_id", device.id}, {"device_secret", device.secret}});
}

// Adds a fault: an HTTP answer, a refused sign-in or a delayed decision.
HttpReply Server::Impl::controlFault(const Value &body)
{
    const std::string kind = textOf(body, "kind");
    // Without count a fault applies once; the same count becomes the remaining of whichever kind
    // is added.
    const int count = intOf(body, "count", 1);
    if (kind == "http") {
        HttpFault f;
        f.method = textOf(body, "method");
        f.path = textOf(body, "path");
        f.prefix = flagOf(body, "prefix");
        // A fault with no status answers 500.
        f.status = intOf(body, "status", 500);
        f.error = textOf(body, "error");
        // The body is taken only when it is a string; a JSON object there is ignored.
        if (body.contains("body") && body["body"].is_string())
            f.body = QByteArray::fromStdString(body["body"].get<std::string>());
        if (const std::string type = textOf(body, "content_type"); !type.empty())
            f.contentType = QByteArray::fromStdString(type);
        f.drop = flagOf(body, "drop");
        f.stream = textOf(body, "stream");
        if (body.contains("cut") && body["cut"].is_number())
            f.cut = body["cut"].get<std::int64_t>();
        // Any stream other than long or cut is refused; like the missing-path check, this comes
        // before the push, so a refused request adds no fault.
        if (!f.stream.empty() && f.stream != "long" && f.stream != "cut")
            return HttpReply::error(400, "INVALID_REQUEST", "stream");
        f.remaining = count;
        if (f.path.empty())
            return HttpReply::error(400, "INVALID_REQUEST", "path");
        httpFaults.push_back(std::move(f));
    } else if (kind == "refuse-auth") {
        AuthFault f;
        f.role = textOf(body, "role");
        f.deviceId = textOf(body, "device_id");
        // An empty or missing code keeps the AuthFault's default code.
        if (const std::string code = textOf(body, "code"); !code.empty())
            f.code = code;
        f.remaining = count;
        authFaults.push_back(std::move(f));
    } else if (kind == "delay-decision") {
        // The delay defaults to 0 ms, and an empty device id is stored as given.
        decisionDelays.push_back({textOf(body, "device_id"), intOf(body, "ms", 0), count});
    } else {
        return HttpReply::error(400, "INVALID_REQUEST", "kind");
    }
    return HttpReply::json(200, {{"ok", true}});
}

// Drops signalling connections and event streams.
HttpReply Server::Impl::controlDrop(const Value &body)
{
    // Every selector given in the body applies, so one call can drop a host, a client and streams;
    // dropped adds up what each of them reports.
    int dropped = 0;
    if (const std::string device = textOf(body, "device_id"); !device.empty()) {
        if (SignalPeer *host = hostPeer(device))
            dropped += dropPeer(host->id);
    }
    if (const std::string client = textOf(body, "client_id"); !client.empty()) {
        auto it = remoteSessions.find(client);
        if (it != remoteSessions.end())
            dropped += dropPeer(it->second.clientPeer);
    }
    if (flagOf(body, "streams")) {
        const std::string user = textOf(body, "user_id");
        // Loops over a copy of subscribers, so the loop is unaffected if aborting a stream removes
        // it from the list.
        for (const auto &s : std::vector(subscribers)) {
            // Without user_id every event stream is aborted.
            if (user.empty() || s->userId == user) {
                s->stream->abort();
                ++dropped;
            }
        }
    }
    return HttpReply::json(200, {{"dropped", dropped}});
}

// Sends a message to a host's or a client's connection.
HttpReply Server::Impl::controlSend(const Value &body)
{
    const Value message = body.value("message", Value());
    if (!message.is_object())
        return HttpReply::error(400, "INVALID_REQUEST", "message");
    std::uint64_t peer = 0;
    // Both ids may be given; the client lookup runs second, so a matching client_id wins over
    // device_id.
    if (SignalPeer *host = hostPeer(textOf(body, "device_id")))
        peer = host->id;
    if (auto it = remoteSessions.find(textOf(body, "client_id")); it != remoteSessions.end())
        peer = it->second.clientPeer;
    // A peer of 0 means neither id matched; the peers check refuses a session whose client
    // connection is gone.
    if (!peer || !peers.count(peer))
        return HttpReply::error(404, "NOT_FOUND", "no such connection");
    sendTo(peer, message);
    return HttpReply::json(200, {{"ok", true}});
}

// Sends an event to the matching event streams.
HttpReply Server::Impl::controlEvent(const Value &body)
{
    // The event defaults to directory; data that is a string is sent unchanged and anything else
    // as its JSON encoding, so missing data sends "{}".
    const std::string event = textOf(body, "event").empty() ? "directory" : textOf(body, "event");
    const Value data = body.value("data", Value::object());
    const std::string text = data.is_string() ? data.get<std::string>() : base::json::Encode(data);
    const std::string account = textOf(body, "account_id");
    const std::string workspace = textOf(body, "workspace_id");
    int delivered = 0;
    // Account and workspace filters must both match where given, and with neither every stream
    // gets the event; the loop runs over a copy, as in controlDrop.
    for (const auto &s : std::vector(subscribers)) {
        if ((!account.empty() && s->userId != account)
            || (!workspace.empty() && s->workspaceId != workspace))
            continue;
        sendEvent(*s, event, text);
        ++delivered;
    }
    return HttpReply::json(200, {{"delivered", delivered}});
}

// Ends the account sessions of one user or of all ("expire"), or gives them new CSRF tokens
// ("rotate-csrf").
HttpReply Server::Impl::controlSessions(const std::string &call, User *user, bool anyUser)
{
    // A named user who does not exist gets 404; with no user named, every session matches.
    if (!anyUser && !user)
        return HttpReply::error(404, "NOT_FOUND", "user");
    auto matches = [&](const std::string &userId) { return anyUser || userId == user->id; };
    int n = 0;
    if (call == "expire") {
        // Tokens are gathered first, then both the account sessions and the event streams signed
        // in with them are ended, so n counts only the erased sessions.
        std::set<std::string> tokens;
        for (const AccountSession &s : state.sessions) {
            if (matches(s.userId))
                tokens.insert(s.token);
        }
        n = int(std::erase_if(
            state.sessions, [&](const AccountSession &s) { return tokens.count(s.token); }));
        expireSubscribers([&](const Subscriber &s) { return tokens.count(s.sessionToken); });
    } else {
        for (AccountSession &s : state.sessions) {
            if (!matches(s.userId))
                continue;
            // Each matching session gets its own fresh token.
            auto csrf = newToken();
            if (!csrf)
                return HttpReply::error(500, "STORAGE_ERROR");
            s.csrf = *csrf;
            ++n;
        }
    }
    changed();
    return HttpReply::json(200, {{"changed", n}});
}

// The calls that only read: the state, the request log and the diagnostics received.
HttpReply Server::Impl::controlRead(const net::HttpServerRequest &request, const std::string &call)
{
    if (call == "state")
        return HttpReply::json(200, stateJson());
    if (call == "requests") {
        // A missing or non-numeric since reads as 0 through toLongLong; since=5 returns entries
        // with seq above 5, and last tells the caller what to pass next time.
        const std::int64_t since
            = QUrlQuery(QString::fromUtf8(request.query())).queryItemValue("since").toLongLong();
        Value out = Value::array();
        for (const Value &entry : requestLog) {
            if (entry["seq"].get<std::int64_t>() > since)
                out.push_back(entry);
        }
        return HttpReply::json(200, {{"requests", out}, {"last", requestSeq}});
    }
    if (call == "diagnostics")
        return HttpReply::json(200, {{"uploads", uploads}, {"reports", reports}});
    return HttpReply::error(404, "NOT_FOUND");
}

} // namespace testbed
