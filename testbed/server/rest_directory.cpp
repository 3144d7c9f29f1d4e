// Workspaces, saved computers, presence, usage, metrics, session lists and the directory event
// stream.

#include "testbed/server/server_impl.h"

#include <algorithm>
#include <regex>

namespace testbed {

namespace {

// Serves the signed-in directory API: workspaces, the saved computers of a workspace (contacts),
// device status, usage and metrics, and lists and ends of remote sessions. routeDirectory is
// reached from routeAccount after admitSignedIn has set ctx.user, ctx.session and ctx.workspaceId.
// It checks fixed paths and regexes, then hands the rest to routeSessions, which clears handled
// when nothing matches so the caller can answer 404. A workspace id is either a user's id, meaning
// that user's own contacts where the user is admin, or a shared Workspace whose members map
// assigns roles. openEvents registers subscribers, which notifyContacts and notifyPresence feed
// with server-sent events and expireSubscribers closes.
constexpr std::size_t kMaxContacts = 1000;
// At most the 100 newest visible ended sessions are listed.
constexpr std::size_t kMaxHistory = 100;
// Usage covers today and the 29 days before it.
constexpr int kUsageDays = 30;

std::string trimmed(const std::string &text)
{
    // A name made only of whitespace trims to empty, which validContactName refuses.
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

bool validContactName(const std::string &name)
{
    // The name must be 1 to 160 bytes with no CR, LF or NUL, and must be valid UTF-8: invalid
    // bytes are replaced when Qt decodes them, so the round trip no longer matches.
    return !name.empty() && name.size() <= 160
        && name.find_first_of(std::string("\r\n\0", 3)) == std::string::npos
        && QString::fromUtf8(name.data(), qsizetype(name.size())).toUtf8().toStdString() == name;
}

Value contactsJson(const std::vector<Contact> &contacts)
{
    Value out = Value::array();
    for (const Contact &c : contacts)
        out.push_back({{"id", c.id}, {"name", c.name}});
    return out;
}

HttpReply methodNotAllowed()
{
    return HttpReply::error(405, "METHOD_NOT_ALLOWED");
}

} // namespace

std::string Server::Impl::roleIn(const User &user, const std::string &workspaceId) const
{
    // A user's own id is their personal workspace, where they are admin; a stranger or an unknown
    // workspace gives an empty role, which admitSignedIn refuses.
    if (workspaceId == user.id)
        return "admin";
    for (const Workspace &w : state.workspaces) {
        if (w.id == workspaceId) {
            auto it = w.members.find(user.id);
            return it == w.members.end() ? std::string() : it->second;
        }
    }
    return {};
}

Value Server::Impl::workspaceList(const User &user) const
{
    Value list = Value::array();
    // The personal workspace is always listed first, under the user's name.
    list.push_back({{"id", user.id}, {"name", user.username}, {"role", "admin"}});
    for (const Workspace &w : state.workspaces) {
        auto it = w.members.find(user.id);
        if (it != w.members.end())
            list.push_back({{"id", w.id}, {"name", w.name}, {"role", it->second}});
    }
    return {{"workspaces", list}};
}

std::vector<Contact> *Server::Impl::contactsOf(const std::string &workspaceId)
{
    // User ids are looked up first; null means the id names neither a user nor a workspace.
    if (User *u = state.findUser(workspaceId))
        return &u->contacts;
    if (Workspace *w = state.findWorkspace(workspaceId))
        return &w->contacts;
    return nullptr;
}

std::set<std::string> Server::Impl::devicesVisibleTo(const User &user)
{
    // The set joins the user's own contacts with those of every workspace the user belongs to, so
    // a device saved twice appears once.
    std::set<std::string> out;
    for (const Contact &c : user.contacts)
        out.insert(c.id);
    for (const Workspace &w : state.workspaces) {
        if (w.members.count(user.id)) {
            for (const Contact &c : w.contacts)
                out.insert(c.id);
        }
    }
    return out;
}

Value Server::Impl::sessionJson(const SessionRecord &r, bool active) const
{
    // The const_cast only allows calling findDevice from this const method.
    const Device *device = const_cast<State &>(state).findDevice(r.deviceId);
    // id repeats client_id; started falls back to requested when the session never started, and an
    // empty route reads as "direct".
    Value out = {{"client_id", r.clientId}, {"id", r.clientId}, {"device_id", r.deviceId},
        {"device_name", device ? device->name : std::string()}, {"username", r.username},
        {"started", r.started ? r.started : r.requested},
        {"route", r.route.empty() ? "direct" : r.route}, {"received_bytes", r.receivedBytes},
        {"sent_bytes", r.sentBytes}, {"received_rate", r.receivedRate}, {"sent_rate", r.sentRate}};
    // Live sessions report ended as null; finished ones report their end time.
    if (active)
        out["ended"] = nullptr;
    else
        out["ended"] = r.ended;
    if (!r.endCode.empty())
        out["end_code"] = r.endCode;
    return out;
}

Value Server::Impl::sessionOverview(const std::function<bool(const SessionRecord &)> &visible)
{
    Value sessions = Value::array();
    Value history = Value::array();
    std::set<std::string> devices;
    for (const auto &[id, s] : remoteSessions) {
        // Sessions still Requested or already Ended are left out of the live list.
        if (s.phase == RemoteSession::Phase::Ended || s.phase == RemoteSession::Phase::Requested
            || !visible(s.record))
            continue;
        sessions.push_back(sessionJson(s.record, true));
    }
    // History is walked newest first, and the walk stops once 100 visible entries are taken.
    for (auto it = state.history.rbegin(); it != state.history.rend(); ++it) {
        if (history.size() >= kMaxHistory)
            break;
        if (visible(*it))
            history.push_back(sessionJson(*it, false));
    }
    int online = 0;
    for (const auto &[id, host] : hosts) {
        // A probe holding only the device id asks the filter whether the device itself is visible,
        // so online counts visible connected hosts.
        SessionRecord probe;
        probe.deviceId = id;
        if (host.peer != 0 && visible(probe))
            ++online;
    }
    return {{"active", sessions.size()}, {"online", online}, {"sessions", sessions},
        {"history", history}};
}

HttpReply Server::Impl::deviceStatus(ApiContext &ctx)
{
    const Value ids = ctx.body.is_object() ? ctx.body.value("ids", Value()) : Value();
    // ids may be absent, giving empty maps, or an array of at most 100 texts; one bad entry
    // refuses the whole request.
    if (!ids.is_array() && !ids.is_null())
        return HttpReply::error(400, "INVALID_REQUEST", "ids");
    if (ids.size() > 100)
        return HttpReply::error(400, "INVALID_REQUEST", "at most 100 ids");
    Value devices = Value::object(), paused = Value::object(), busy = Value::object();
    for (const Value &id : ids.is_array() ? ids : Value::array()) {
        if (!id.is_string())
            return HttpReply::error(400, "INVALID_REQUEST", "ids must be texts");
        const std::string device = id.get<std::string>();
        auto host = hosts.find(device);
        const bool online = host != hosts.end() && host->second.peer != 0;
        devices[device] = online;
        paused[device] = online && host->second.paused;
        // A device counts as busy once it has 4 or more open sessions; an offline device is never
        // paused or busy.
        busy[device] = online && openSessionsOf(device) >= 4;
    }
    return HttpReply::json(200, {{"devices", devices}, {"paused", paused}, {"busy", busy}});
}

HttpReply Server::Impl::openEvents(ApiContext &ctx, const std::string &workspaceId)
{
    // admitSignedIn has already checked the user's role in the X-Workspace-ID workspace, so
    // requiring that same id in the path lets only members subscribe.
    if (ctx.request->header("x-workspace-id").toStdString() != workspaceId)
        return HttpReply::error(403, "WORKSPACE_DENIED", "X-Workspace-ID must name the workspace");
    HttpReply reply;
    reply.setHeader("Content-Type", "text/event-stream");
    reply.setHeader("Cache-Control", "no-cache");
    const std::string userId = ctx.user->id;
    const std::string token = ctx.session->token;
    // Copies, not ctx, are captured, because the stream starts after this handler has returned.
    reply.onStream = [this, userId, workspaceId, token](std::shared_ptr<EventStream> stream) {
        auto subscriber
            = std::make_shared<Subscriber>(Subscriber {stream, userId, workspaceId, token});
        subscribers.push_back(subscriber);
        std::weak_ptr<Subscriber> weak = subscriber;
        // The close handler holds only a weak pointer, so it does not keep the subscriber, which
        // holds the stream, alive.
        stream->setOnClosed([this, weak] {
            std::erase_if(subscribers, [&](const auto &s) { return s == weak.lock(); });
        });
        // A line starting with ':' is an event-stream comment, which clients ignore; it opens the
        // stream without an event.
        stream->send(": connected\n\n");
    };
    return reply;
}

void Server::Impl::sendEvent(Subscriber &s, const std::string &event, const std::string &data)
{
    // Each event is framed as an event line, a data line and a blank line.
    s.stream->send(QByteArray::fromStdString("event: " + event + "\ndata: " + data + "\n\n"));
}

void Server::Impl::notifyContacts(const std::string &workspaceId)
{
    std::vector<Contact> *contacts = contactsOf(workspaceId);
    if (!contacts)
        return;
    // A copy of subscribers is walked, so a subscriber removed by a close callback during the loop
    // does not disturb it.
    for (const auto &s : std::vector(subscribers)) {
        if (s->workspaceId != workspaceId)
            continue;
        const Value data
            = {{"type", "directory"}, {"account_id", s->userId}, {"workspace_id", workspaceId},
                {"reason", "contacts"}, {"contacts", contactsJson(*contacts)}};
        sendEvent(*s, "directory", base::json::Encode(data));
    }
}

void Server::Impl::notifyPresence(const std::string &deviceId)
{
    // Presence goes to every subscriber whose workspace has this device saved, with its online and
    // paused flags and the workspace's full contact list.
    const HostState &host = hosts[deviceId];
    for (const auto &s : std::vector(subscribers)) {
        std::vector<Contact> *contacts = contactsOf(s->workspaceId);
        if (!contacts || std::none_of(contacts->begin(), contacts->end(), [&](const Contact &c) {
                return c.id == deviceId;
            }))
            continue;
        const Value data
            = {{"type", "directory"}, {"account_id", s->userId}, {"workspace_id", s->workspaceId},
                {"reason", "presence"}, {"device_id", deviceId}, {"online", host.peer != 0},
                {"paused", host.paused}, {"contacts", contactsJson(*contacts)}};
        sendEvent(*s, "directory", base::json::Encode(data));
    }
}

void Server::Impl::expireSubscribers(const std::function<bool(const Subscriber &)> &which)
{
    // Each matching stream is told auth_required before being closed; closing can remove it from
    // subscribers, hence the copy.
    for (const auto &s : std::vector(subscribers)) {
        if (!which(*s))
            continue;
        sendEvent(*s, "auth_required", "{}");
        s->stream->close();
    }
}

HttpReply Server::Impl::saveContact(ApiContext &ctx, std::vector<Contact> &contacts)
{
    const std::string id = textOf(ctx.body, "id");
    const std::string oldId = textOf(ctx.body, "old_id");
    const std::string name = trimmed(textOf(ctx.body, "name"));
    // id must be a device id, old_id is optional, and the name is trimmed before it is checked.
    if (!isDeviceId(id) || (!oldId.empty() && !isDeviceId(oldId)) || !validContactName(name))
        return HttpReply::error(400, "CONTACT_INVALID");
    auto find = [&](const std::string &which) {
        return std::find_if(
            contacts.begin(), contacts.end(), [&](const Contact &c) { return c.id == which; });
    };
    // With old_id the entry is renamed: for contacts [A], id B with old_id A turns A into B unless
    // B is already saved, which gives 409.
    auto existing = find(oldId.empty() ? id : oldId);
    if (existing != contacts.end()) {
        if (id != existing->id && find(id) != contacts.end())
            return HttpReply::error(409, "CONTACT_INVALID", "id already saved");
        existing->id = id;
        existing->name = name;
    } else {
        // An unknown old_id that differs from id gives 404; otherwise a new entry is added, up to
        // 1000.
        if (!oldId.empty() && oldId != id)
            return HttpReply::error(404, "CONTACT_INVALID", "old_id not saved");
        if (contacts.size() >= kMaxContacts)
            return HttpReply::error(409, "CONTACT_LIMIT");
        contacts.push_back({id, name});
    }
    changed();
    // Subscribers of the workspace get the whole updated contact list.
    notifyContacts(ctx.workspaceId);
    return HttpReply::json(200, {{"ok", true}, {"contact", {{"id", id}, {"name", name}}}});
}

HttpReply Server::Impl::deviceUsage(ApiContext &ctx)
{
    std::vector<Contact> *contacts = contactsOf(ctx.workspaceId);
    Value summary = Value::object(), perDay = Value::object();
    const std::int64_t today = now() / 86400;
    std::vector<const SessionRecord *> records;
    // Ended sessions from history and live Approved or Active ones are counted together.
    for (const SessionRecord &r : state.history)
        records.push_back(&r);
    for (const auto &[id, s] : remoteSessions) {
        if (s.phase == RemoteSession::Phase::Approved || s.phase == RemoteSession::Phase::Active)
            records.push_back(&s.record);
    }
    for (const Contact &c : contacts ? *contacts : std::vector<Contact>()) {
        std::vector<std::int64_t> days(kUsageDays, 0);
        std::int64_t count = 0, seconds = 0, finished = 0;
        for (const SessionRecord *r : records) {
            const std::int64_t at = r->started ? r->started : r->requested;
            // Days are whole UTC days since the epoch: with today at day 20000, a session started
            // on day 19998 has ago 2 and lands in days[27], the last slot being today.
            const std::int64_t ago = today - at / 86400;
            if (r->deviceId != c.id || ago < 0 || ago >= kUsageDays)
                continue;
            ++days[kUsageDays - 1 - ago];
            ++count;
            if (r->started && r->ended) {
                seconds += r->ended - r->started;
                ++finished;
            }
        }
        // average_seconds is an integer mean over sessions that both started and ended, and 0 when
        // there are none.
        summary[c.id]
            = {{"sessions", count}, {"average_seconds", finished ? seconds / finished : 0}};
        perDay[c.id] = days;
    }
    return HttpReply::json(200, {{"summary", summary}, {"devices", perDay}});
}

HttpReply Server::Impl::refreshMetrics(ApiContext &ctx)
{
    const User &user = *ctx.user;
    const Value ids = ctx.body.is_object() ? ctx.body.value("ids", Value()) : Value();
    if (!ids.is_array() && !ids.is_null())
        return HttpReply::error(400, "INVALID_REQUEST", "ids");
    const std::set<std::string> visible = devicesVisibleTo(user);
    std::set<std::string> wanted;
    for (const Value &id : ids.is_array() ? ids : Value::array()) {
        // Every id is checked before any request is sent, so one bad id means none are sent.
        if (!id.is_string() || !isDeviceId(id.get<std::string>()))
            return HttpReply::error(400, "INVALID_REQUEST", "ids must be device ids");
        wanted.insert(id.get<std::string>());
    }
    Value requested = Value::array();
    // With no ids, every visible device is asked; devices not visible or not connected are skipped
    // without error, and requested lists only those asked.
    for (const std::string &id : wanted.empty() ? visible : wanted) {
        auto host = hosts.find(id);
        if (!visible.count(id) || host == hosts.end() || host->second.peer == 0)
            continue;
        sendTo(host->second.peer, {{"type", "metrics_request"}});
        requested.push_back(id);
    }
    return HttpReply::json(200, {{"ok", true}, {"requested", requested}});
}

HttpReply Server::Impl::routeDirectory(ApiContext &ctx, bool &handled)
{
    // The static regexes are built once; each captured group is a single path segment.
    static const std::regex eventsPath("^/api/workspaces/([^/]+)/events$");
    static const std::regex contactPath("^/api/contacts/([^/]+)$");
    static const std::regex deviceDisconnect("^/api/devices/([^/]+)/disconnect$");
    // handled starts true; only routeSessions clears it, when no path matches.
    handled = true;
    User &user = *ctx.user;
    const std::string &path = ctx.path;
    const std::string &method = ctx.method;
    // The role is taken once for ctx.workspaceId and serves every branch below.
    const std::string role = roleIn(user, ctx.workspaceId);
    std::smatch m;

    if (path == "/api/workspaces") {
        if (method != "GET")
            return methodNotAllowed();
        return HttpReply::json(200, workspaceList(user));
    }
    if (std::regex_match(path, m, eventsPath)) {
        if (method != "GET")
            return methodNotAllowed();
        return openEvents(ctx, m[1].str());
    }
    if (path == "/api/contacts") {
        std::vector<Contact> *contacts = contactsOf(ctx.workspaceId);
        if (!contacts)
            return HttpReply::error(403, "WORKSPACE_DENIED");
        if (method == "GET")
            return HttpReply::json(200, {{"contacts", contactsJson(*contacts)}});
        if (method != "PUT")
            return methodNotAllowed();
        // Viewers may read the contact list but not change it.
        if (role == "viewer")
            return HttpReply::error(403, "ACCESS_DENIED");
        return saveContact(ctx, *contacts);
    }
    if (std::regex_match(path, m, contactPath)) {
        if (method != "DELETE")
            return methodNotAllowed();
        std::vector<Contact> *contacts = contactsOf(ctx.workspaceId);
        if (!contacts)
            return HttpReply::error(403, "WORKSPACE_DENIED");
        if (role == "viewer")
            return HttpReply::error(403, "ACCESS_DENIED");
        const std::string id = m[1].str();
        const auto removed = std::erase_if(*contacts, [&](const Contact &c) { return c.id == id; });
        // The contacts are saved and subscribers told only when something was removed; removing an
        // unknown id still answers 200 with removed false.
        if (removed) {
            changed();
            notifyContacts(ctx.workspaceId);
        }
        return HttpReply::json(200, {{"ok", true}, {"removed", removed > 0}});
    }
    if (path == "/api/devices/status") {
        if (method != "POST")
            return methodNotAllowed();
        return deviceStatus(ctx);
    }
    if (path == "/api/devices/usage") {
        if (method != "GET")
            return methodNotAllowed();
        // Usage is shown only to the workspace's admins.
        if (role != "admin")
            return HttpReply::error(403, "ADMIN_REQUIRED");
        return deviceUsage(ctx);
    }
    if (path == "/api/devices/metrics") {
        if (method != "GET")
            return methodNotAllowed();
        Value metrics = Value::object();
        for (const std::string &id : devicesVisibleTo(user)) {
            auto host = hosts.find(id);
            // Only visible devices with metrics received are listed.
            if (host != hosts.end() && !host->second.metrics.is_null())
                metrics[id] = host->second.metrics;
        }
        return HttpReply::json(200, {{"supported", true}, {"metrics", metrics}});
    }
    if (path == "/api/devices/metrics/refresh") {
        if (method != "POST")
            return methodNotAllowed();
        return refreshMetrics(ctx);
    }
    if (std::regex_match(path, m, deviceDisconnect)) {
        if (method != "POST")
            return methodNotAllowed();
        auto it = remoteSessions.find(textOf(ctx.body, "client_id"));
        // Only the signed-in user who controls a live session on that device, and not a guest, may
        // end it; every other case gives the same 404.
        if (it == remoteSessions.end() || it->second.phase == RemoteSession::Phase::Ended
            || it->second.record.deviceId != m[1].str() || it->second.controller.guest
            || it->second.controller.id != user.id)
            return HttpReply::error(404, "SESSION_NOT_FOUND");
        endRemoteSession(it->second, "SESSION_ENDED");
        return HttpReply::json(200, {{"ok", true}});
    }

    return routeSessions(ctx, role, handled);
}

// The session overviews and the ends of sessions, for the workspace's admins and the server's.
HttpReply Server::Impl::routeSessions(ApiContext &ctx, const std::string &role, bool &handled)
{
    static const std::regex workspaceEnd("^/api/workspace/sessions/([^/]+)/disconnect$");
    static const std::regex managementEnd("^/api/management/sessions/([^/]+)/disconnect$");
    User &user = *ctx.user;
    const std::string &path = ctx.path;
    const std::string &method = ctx.method;
    std::smatch m;

    const std::vector<Contact> *workspaceContacts = contactsOf(ctx.workspaceId);
    const std::string workspaceId = ctx.workspaceId;
    // In the personal workspace a session counts if the user made it; otherwise it counts if its
    // device is saved in the workspace's contacts.
    auto inWorkspace = [&, workspaceContacts](const SessionRecord &r) {
        if (workspaceId == user.id && r.userId == user.id)
            return true;
        return workspaceContacts
            && std::any_of(workspaceContacts->begin(), workspaceContacts->end(),
                [&](const Contact &c) { return c.id == r.deviceId; });
    };
    if (path == "/api/workspace/sessions") {
        if (method != "GET")
            return methodNotAllowed();
        return HttpReply::json(200, sessionOverview(inWorkspace));
    }
    if (std::regex_match(path, m, workspaceEnd)) {
        if (method != "POST")
            return methodNotAllowed();
        // Ending a workspace's session needs the admin role in that workspace.
        if (role != "admin")
            return HttpReply::error(403, "ADMIN_REQUIRED");
        auto it = remoteSessions.find(m[1].str());
        if (it == remoteSessions.end() || it->second.phase == RemoteSession::Phase::Ended
            || !inWorkspace(it->second.record))
            return HttpReply::error(404, "SESSION_NOT_FOUND");
        endRemoteSession(it->second, "SESSION_ENDED");
        return HttpReply::json(200, {{"ok", true}});
    }
    if (path == "/api/management/sessions" || std::regex_match(path, m, managementEnd)) {
        // The management paths need the account's own admin flag, whatever its workspace role.
        if (!user.admin)
            return HttpReply::error(403, "ADMIN_REQUIRED");
        if (path == "/api/management/sessions") {
            if (method != "GET")
                return methodNotAllowed();
            return HttpReply::json(
                200, sessionOverview([](const SessionRecord &) { return true; }));
        }
        if (method != "POST")
            return methodNotAllowed();
        auto it = remoteSessions.find(m[1].str());
        if (it == remoteSessions.end() || it->second.phase == RemoteSession::Phase::Ended)
            return HttpReply::error(404, "SESSION_NOT_FOUND");
        endRemoteSession(it->second, "SESSION_ENDED");
        return HttpReply::json(200, {{"ok", true}});
    }
    // No path matched; the empty reply is not used, since the caller sees handled false and
    // answers 404.
    handled = false;
    return {};
}

} // namespace testbed
