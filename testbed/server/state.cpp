/*
 * Converts the server's whole state between JSON text and the State structure, and offers linear
 * lookups over its lists. ParseState passes each top-level member through Reader. Reader gives
 * defaults for missing or null members and keeps only the first type mismatch, so a bad seed is
 * still read to the end and then fails with that one message. LoadState records the file's folder
 * as baseFolder, which relative release files are resolved against. EncodeState writes every field
 * back, so parsing its output and encoding again gives the same text; SaveState stores that text
 * with owner-only permissions.
 */
#include "testbed/server/state.h"

#include "internal/base/atomic_file.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace testbed {

using base::json::Value;

namespace {

// Reads members of seed objects; the first type error is kept and reported at the end.
class Reader
{
public:
    // Returns the string at key. A missing or null member gives fallback silently; a present
    // non-string records the error and also gives fallback, so reading goes on.
    std::string text(const Value &object, const char *key, std::string fallback = {})
    {
        const Value *v = member(object, key);
        if (!v)
            return fallback;
        if (!v->is_string())
            return wrong(key), fallback;
        return v->get<std::string>();
    }
    // Same pattern as text, with fallback defaulting to 0; ParseState passes 1 only for
    // vault_revision.
    std::int64_t integer(const Value &object, const char *key, std::int64_t fallback = 0)
    {
        const Value *v = member(object, key);
        if (!v)
            return fallback;
        if (!v->is_number())
            return wrong(key), fallback;
        return v->get<std::int64_t>();
    }
    // Used for the history rates; a missing member always reads as 0, with no other default
    // possible.
    double number(const Value &object, const char *key)
    {
        const Value *v = member(object, key);
        if (!v)
            return 0;
        if (!v->is_number())
            return wrong(key), 0;
        return v->get<double>();
    }
    // A missing member means false; a string such as "yes" is a type error, as the state test
    // checks.
    bool flag(const Value &object, const char *key)
    {
        const Value *v = member(object, key);
        if (!v)
            return false;
        if (!v->is_boolean())
            return wrong(key), false;
        return v->get<bool>();
    }
    // An array member (empty when missing).
    const Value &list(const Value &object, const char *key)
    {
        // The static empty array lives for the whole program, so the returned reference stays
        // valid; callers only read it.
        static const Value empty = Value::array();
        const Value *v = member(object, key);
        if (!v)
            return empty;
        if (!v->is_array())
            return wrong(key), empty;
        return *v;
    }
    const Value &map(const Value &object, const char *key)
    {
        // Callers walk the result with items(), so the empty object just makes those loops do
        // nothing.
        static const Value empty = Value::object();
        const Value *v = member(object, key);
        if (!v)
            return empty;
        if (!v->is_object())
            return wrong(key), empty;
        return *v;
    }
    // Stops at the first non-string element, records the error and returns only the strings before
    // it; for example ["a", 2, "b"] gives {"a"}.
    std::vector<std::string> texts(const Value &object, const char *key)
    {
        std::vector<std::string> out;
        for (const Value &v : list(object, key)) {
            if (!v.is_string())
                return wrong(key), out;
            out.push_back(v.get<std::string>());
        }
        return out;
    }
    // Each entry must be an object; its id and name go through text, so an entry {} becomes a
    // contact with two empty strings.
    std::vector<Contact> contacts(const Value &object)
    {
        std::vector<Contact> out;
        for (const Value &c : list(object, "contacts")) {
            if (!c.is_object())
                return wrong("contacts"), out;
            out.push_back({text(c, "id"), text(c, "name")});
        }
        return out;
    }

    const std::string &error() const { return m_error; }

private:
    // Gives nullptr for an explicit null as well as for a missing key. It also gives nullptr when
    // the parent is not an object, so fields read from a non-object array element come back as
    // defaults with no error recorded.
    static const Value *member(const Value &object, const char *key)
    {
        if (!object.is_object())
            return nullptr;
        auto it = object.find(key);
        if (it == object.end() || it->is_null())
            return nullptr;
        return &*it;
    }
    // Only the first mismatch is kept, so the message names the first place reading went wrong.
    void wrong(const char *key)
    {
        if (m_error.empty())
            m_error = std::string("state: member ") + key + ": wrong type";
    }
    std::string m_error;
};

// Writes contacts in the {id, name} shape that Reader::contacts reads back.
Value contactsJson(const std::vector<Contact> &contacts)
{
    Value out = Value::array();
    for (const Contact &c : contacts)
        out.push_back({{"id", c.id}, {"name", c.name}});
    return out;
}

} // namespace

User *State::findUser(std::string_view id)
{
    // Linear scan; with duplicate ids the first match wins. The pointer refers into users itself,
    // so changes made through it change the state.
    auto it = std::find_if(users.begin(), users.end(), [&](const User &u) { return u.id == id; });
    return it == users.end() ? nullptr : &*it;
}

User *State::findUserByName(std::string_view username)
{
    // Same scan keyed on username; the first user with that name is returned.
    auto it = std::find_if(
        users.begin(), users.end(), [&](const User &u) { return u.username == username; });
    return it == users.end() ? nullptr : &*it;
}

Workspace *State::findWorkspace(std::string_view id)
{
    // Linear scan over workspaces by id, first match or nullptr.
    auto it = std::find_if(
        workspaces.begin(), workspaces.end(), [&](const Workspace &w) { return w.id == id; });
    return it == workspaces.end() ? nullptr : &*it;
}

Device *State::findDevice(std::string_view id)
{
    // Linear scan over devices by id, first match or nullptr.
    auto it
        = std::find_if(devices.begin(), devices.end(), [&](const Device &d) { return d.id == id; });
    return it == devices.end() ? nullptr : &*it;
}

AccountSession *State::findSession(std::string_view token)
{
    // Looks up an account session by its exact token; expiry is not checked here.
    auto it = std::find_if(sessions.begin(), sessions.end(),
        [&](const AccountSession &s) { return s.token == token; });
    return it == sessions.end() ? nullptr : &*it;
}

GuestSession *State::findGuest(std::string_view token)
{
    // Looks up a guest session by its exact token, first match or nullptr.
    auto it = std::find_if(
        guests.begin(), guests.end(), [&](const GuestSession &g) { return g.token == token; });
    return it == guests.end() ? nullptr : &*it;
}

base::Result<State> ParseState(std::string_view json)
{
    // ParseObject also fails on a root that is not an object, so "[1]" gives "state: invalid JSON"
    // wrapping the parser's error.
    auto parsed = base::json::ParseObject(json);
    if (!parsed)
        return base::fail(base::Error::wrap("state: invalid JSON", parsed.error()));
    const Value &root = *parsed;
    // One Reader collects the first type error across all sections; that error is checked only
    // once, at the end.
    Reader r;
    State state;
    for (const Value &u : r.list(root, "users")) {
        User user;
        user.id = r.text(u, "id");
        user.username = r.text(u, "username");
        user.password = r.text(u, "password");
        user.admin = r.flag(u, "admin");
        user.vaultSalt = r.text(u, "vault_salt");
        user.vaultOrigins = r.texts(u, "vault_origins");
        user.vaultRevision = r.integer(u, "vault_revision", 1);
        // Credential values are copied as raw JSON without any type check.
        for (const auto &[device, credential] : r.map(u, "credentials").items())
            user.credentials[device] = credential;
        user.contacts = r.contacts(u);
        state.users.push_back(std::move(user));
    }
    for (const Value &w : r.list(root, "workspaces")) {
        Workspace ws;
        ws.id = r.text(w, "id");
        ws.name = r.text(w, "name");
        for (const auto &[user, role] : r.map(w, "members").items())
            ws.members[user] = role.is_string() ? role.get<std::string>() : "member";
        ws.contacts = r.contacts(w);
        state.workspaces.push_back(std::move(ws));
    }
    for (const Value &d : r.list(root, "devices"))
        state.devices.push_back({r.text(d, "id"), r.text(d, "secret"), r.text(d, "name")});
    for (const Value &s : r.list(root, "sessions")) {
        state.sessions.push_back({r.text(s, "token"), r.text(s, "user_id"), r.text(s, "csrf"),
            r.integer(s, "expires_at")});
    }
    for (const Value &g : r.list(root, "guests"))
        state.guests.push_back({r.text(g, "token"), r.text(g, "guest_id"), r.text(g, "csrf")});
    // Unlike the other members, a platform whose value is not an array fails at once rather than
    // through Reader, with a message of the same form.
    for (const auto &[platform, list] : r.map(root, "releases").items()) {
        if (!list.is_array())
            return base::fail("state: member releases: wrong type");
        // Releases keep seed order; the catalog treats the first of each platform as current and
        // the rest as history.
        for (const Value &rel : list) {
            state.releases[platform].push_back({r.text(rel, "version"), r.integer(rel, "build"),
                r.integer(rel, "size"), r.text(rel, "file"), r.text(rel, "sha256")});
        }
    }
    // Only a present key replaces State's default, so a seed without it keeps that default; a
    // present null reads as empty and still replaces it.
    if (root.contains("ice_servers"))
        state.iceServers = r.list(root, "ice_servers");
    if (root.contains("host_features"))
        state.hostFeatures = r.texts(root, "host_features");
    for (const Value &h : r.list(root, "history")) {
        SessionRecord s;
        s.clientId = r.text(h, "client_id");
        s.deviceId = r.text(h, "device_id");
        s.userId = r.text(h, "user_id");
        s.username = r.text(h, "username");
        s.requested = r.integer(h, "requested");
        s.started = r.integer(h, "started");
        s.ended = r.integer(h, "ended");
        s.endCode = r.text(h, "end_code");
        s.route = r.text(h, "route");
        s.receivedBytes = r.integer(h, "received_bytes");
        s.sentBytes = r.integer(h, "sent_bytes");
        s.receivedRate = r.number(h, "received_rate");
        s.sentRate = r.number(h, "sent_rate");
        state.history.push_back(std::move(s));
    }
    // Any recorded type error fails the whole parse, even though every section was read.
    if (!r.error().empty())
        return base::fail(r.error());
    return state;
}

base::Result<State> LoadState(const std::string &path)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return base::fail("state: cannot read " + path);
    auto state = ParseState(file.readAll().toStdString());
    // baseFolder is the absolute folder of the state file; releaseFile resolves relative release
    // file names against it.
    if (state)
        state->baseFolder = QFileInfo(file).absolutePath().toStdString();
    return state;
}

std::string EncodeState(const State &state)
{
    // Every field is written, defaults included, so ParseState followed by EncodeState reproduces
    // this text exactly.
    Value root = Value::object();
    Value users = Value::array();
    for (const User &u : state.users) {
        Value credentials = Value::object();
        for (const auto &[device, credential] : u.credentials)
            credentials[device] = credential;
        users.push_back({{"id", u.id}, {"username", u.username}, {"password", u.password},
            {"admin", u.admin}, {"vault_salt", u.vaultSalt}, {"vault_origins", u.vaultOrigins},
            {"vault_revision", u.vaultRevision}, {"credentials", credentials},
            {"contacts", contactsJson(u.contacts)}});
    }
    root["users"] = users;
    Value workspaces = Value::array();
    for (const Workspace &w : state.workspaces) {
        workspaces.push_back({{"id", w.id}, {"name", w.name}, {"members", w.members},
            {"contacts", contactsJson(w.contacts)}});
    }
    root["workspaces"] = workspaces;
    Value devices = Value::array();
    for (const Device &d : state.devices)
        devices.push_back({{"id", d.id}, {"secret", d.secret}, {"name", d.name}});
    root["devices"] = devices;
    Value sessions = Value::array();
    for (const AccountSession &s : state.sessions) {
        sessions.push_back({{"token", s.token}, {"user_id", s.userId}, {"csrf", s.csrf},
            {"expires_at", s.expiresAt}});
    }
    root["sessions"] = sessions;
    Value guests = Value::array();
    for (const GuestSession &g : state.guests)
        guests.push_back({{"token", g.token}, {"guest_id", g.guestId}, {"csrf", g.csrf}});
    root["guests"] = guests;
    Value releases = Value::object();
    for (const auto &[platform, list] : state.releases) {
        Value entries = Value::array();
        for (const Release &rel : list) {
            Value e = {{"version", rel.version}, {"build", rel.build}, {"size", rel.size}};
            // file and sha256 are left out when empty; Reader reads a missing member back as the
            // same empty string, keeping the round trip exact.
            if (!rel.file.empty())
                e["file"] = rel.file;
            if (!rel.sha256.empty())
                e["sha256"] = rel.sha256;
            entries.push_back(e);
        }
        releases[platform] = entries;
    }
    root["releases"] = releases;
    // Written even when empty, so a state reloaded from this text always replaces State's defaults
    // for these two members.
    root["ice_servers"] = state.iceServers;
    root["host_features"] = state.hostFeatures;
    Value history = Value::array();
    for (const SessionRecord &s : state.history) {
        history.push_back({{"client_id", s.clientId}, {"device_id", s.deviceId},
            {"user_id", s.userId}, {"username", s.username}, {"requested", s.requested},
            {"started", s.started}, {"ended", s.ended}, {"end_code", s.endCode}, {"route", s.route},
            {"received_bytes", s.receivedBytes}, {"sent_bytes", s.sentBytes},
            {"received_rate", s.receivedRate}, {"sent_rate", s.sentRate}});
    }
    root["history"] = history;
    return base::json::Encode(root);
}

base::Status SaveState(const State &state, const std::string &path)
{
    // Mode 0600 gives only the owner read and write access; the text holds passwords, secrets and
    // session tokens.
    return base::WritePrivateFile(path, EncodeState(state), 0600);
}

// Builds two users, an administrator and a non-administrator, who share one workspace, plus two
// releases for each of two platforms, newest first.
State DefaultState()
{
    State s;
    User admin;
    admin.id = "adminAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    admin.username = "admin";
    admin.password = "admin-password";
    admin.admin = true;
    admin.vaultSalt = "salt-admin-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    User demo;
    demo.id = "demoDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD";
    demo.username = "demo";
    demo.password = "demo-password";
    demo.vaultSalt = "salt-demo-DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD";
    Workspace team;
    team.id = "teamTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT";
    team.name = "Demo team";
    team.members[admin.id] = "admin";
    team.members[demo.id] = "member";
    s.users = {admin, demo};
    s.workspaces = {team};
    // Empty file and sha256 make the catalog generate each release's bytes in memory at the given
    // size and compute their digest; builds 63 and 61 give one current and one history entry per
    // platform.
    for (const char *platform : {"windows-amd64", "linux-amd64"}) {
        s.releases[platform]
            = {Release {"0.4.4", 63, 4096, {}, {}}, Release {"0.4.2", 61, 2048, {}, {}}};
    }
    return s;
}

} // namespace testbed
