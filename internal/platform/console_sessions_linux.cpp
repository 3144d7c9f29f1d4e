/*
 * Answers the seat questions from a JSON seat file when a testing build finds one, and from logind
 * otherwise. Every call checks for the file again and rereads it whole, so a test can change it
 * between calls; watch() chooses its source once, when it is called. A session's environment
 * starts from the user database. It is then filled either from the file's entry or from logind,
 * the uid's /run/user folder and the session leader's process environment.
 */
#include "internal/platform/console_sessions.h"

#include "internal/base/json.h"
#include "internal/platform/console_user.h"

#include <QFileSystemWatcher>
#include <QSocketNotifier>

#include <pwd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace platform {
namespace {

struct SeatSession
{
    std::int64_t id = 0;
    std::uint32_t uid = 0;
    std::string home;
    Environment environment;
};

struct Seat
{
    std::int64_t active = 0;
    std::vector<SeatSession> sessions;
    // A linear search; when ids repeat, the first listed session wins.
    const SeatSession *find(std::int64_t id) const
    {
        for (const SeatSession &s : sessions) {
            if (s.id == id)
                return &s;
        }
        return nullptr;
    }
};

base::Result<Seat> readSeatFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // errno may be 0 after a failed open, and EIO is reported in that case.
    if (!in)
        return base::fail(base::Error::fileOperation("open", path, errno ? errno : EIO));
    std::stringstream text;
    text << in.rdbuf();
    auto value = base::json::ParseObject(text.str());
    if (!value)
        return base::fail(value.error());
    Seat seat;
    try {
        // Numbers are read as doubles and converted, so an id of 2.9 becomes 2; active defaults to
        // 0, meaning no session.
        seat.active = value->value("active", 0.0);
        // Anything these reads throw ends as invalid seat file, and no partial seat is returned.
        for (const auto &item : value->value("sessions", base::json::Value::array())) {
            SeatSession session;
            session.id = static_cast<std::int64_t>(item.at("id").get<double>());
            session.uid = static_cast<std::uint32_t>(item.at("uid").get<double>());
            session.home = item.value("home", std::string());
            if (const auto env = item.find("environment"); env != item.end()) {
                for (auto field = env->begin(); field != env->end(); ++field)
                    session.environment[field.key()] = field.value().get<std::string>();
            }
            seat.sessions.push_back(std::move(session));
        }
    } catch (const std::exception &) {
        return base::fail("invalid seat file");
    }
    return seat;
}

// Rereads the file on each call and returns a copy of the matching entry.
base::Result<SeatSession> seatSession(const std::string &file, std::int64_t session)
{
    auto seat = readSeatFile(file);
    if (!seat)
        return base::fail(seat.error());
    const SeatSession *found = seat->find(session);
    if (!found)
        return base::fail("no such session");
    return *found;
}

// Takes a malloc'd string from sd-login, copies it and frees it; null gives an empty string. Each
// such pointer must pass through here exactly once.
std::string freeString(char *text)
{
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

struct UserEntry
{
    std::string name;
    std::string home;
    std::string shell;
};

base::Result<UserEntry> userEntry(std::uint32_t uid)
{
    // sysconf may return -1 when there is no limit, and 16384 bytes are used then.
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry {};
    passwd *found = nullptr;
    // A lookup error, a buffer that is too small, or no entry for the uid all count as an unknown
    // user.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return base::fail("unknown user");
    return UserEntry {found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : "",
        found->pw_shell ? found->pw_shell : ""};
}

// The variable from a process's environment block, or empty.
std::string processVariable(long pid, std::string_view name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string entry;
    // The block holds NUL-separated NAME=value entries, so XAUTHORITY=/x gives /x, while
    // XAUTHORITYX=... fails the = check; a missing or unreadable file gives no entries and so an
    // empty result.
    while (std::getline(in, entry, '\0')) {
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0
            && entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
    }
    return {};
}

// logind keeps the session leader in its state file.
long sessionLeader(const std::string &session)
{
    std::ifstream in("/run/systemd/sessions/" + session);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("LEADER=")) {
            long pid = 0;
            // 7 is the length of LEADER=. The rest of the line must be digits only; otherwise
            // scanning goes on, and the function ends with 0.
            const auto [end, ec] = std::from_chars(line.data() + 7, line.data() + line.size(), pid);
            if (ec == std::errc() && end == line.data() + line.size())
                return pid;
        }
    }
    return 0;
}

class SeatFileWatch final : public ConsoleWatch
{
public:
    SeatFileWatch(const std::string &file, std::function<void()> onChange)
        : m_file(QString::fromStdString(file))
    {
        // The folder is watched too, because a file replaced by rename is seen only there, and the
        // replaced file drops out of the file watch.
        m_watcher.addPath(QString::fromStdString(std::filesystem::path(file).parent_path()));
        m_watcher.addPath(m_file);
        // Connected with m_watcher as context, so no callback runs after this object is destroyed,
        // which is what makes capturing this sound.
        QObject::connect(&m_watcher, &QFileSystemWatcher::directoryChanged, &m_watcher,
            [this, onChange](const QString &) {
                // A file replaced by rename is a new file: watch it again.
                if (!m_watcher.files().contains(m_file))
                    m_watcher.addPath(m_file);
                onChange();
            });
        QObject::connect(&m_watcher, &QFileSystemWatcher::fileChanged, &m_watcher,
            [this, onChange](const QString &) {
                if (!m_watcher.files().contains(m_file))
                    m_watcher.addPath(m_file);
                onChange();
            });
    }

private:
    QString m_file;
    QFileSystemWatcher m_watcher;
};

class LogindWatch final : public ConsoleWatch
{
public:
    LogindWatch(sd_login_monitor *monitor, std::function<void()> onChange)
        : m_monitor(monitor)
        , m_notifier(::sd_login_monitor_get_fd(monitor), QSocketNotifier::Read)
    {
        // flush acknowledges the pending change, so the descriptor stops reading as ready until
        // the next change.
        QObject::connect(&m_notifier, &QSocketNotifier::activated, &m_notifier, [this, onChange] {
            ::sd_login_monitor_flush(m_monitor);
            onChange();
        });
    }
    ~LogindWatch() override
    {
        // The notifier is stopped before unref closes the descriptor it listens on.
        m_notifier.setEnabled(false);
        ::sd_login_monitor_unref(m_monitor);
    }

private:
    sd_login_monitor *m_monitor;
    QSocketNotifier m_notifier;
};

class LinuxConsoleSessions final : public ConsoleSessions
{
public:
    std::int64_t activeConsoleSession() const override
    {
        if (const std::string file = testSeatFile(); !file.empty()) {
            auto seat = readSeatFile(file);
            // An active id counts only if a listed session has it; an unreadable file also gives
            // 0.
            return seat && seat->find(seat->active) ? seat->active : 0;
        }
        char *session = nullptr;
        uid_t uid = 0;
        if (::sd_seat_get_active("seat0", &session, &uid) < 0 || !session)
            return 0;
        const std::string name = freeString(session);
        char *sessionClass = nullptr;
        if (::sd_session_get_class(name.c_str(), &sessionClass) < 0)
            return 0;
        // A greeter's session, or any class other than user, belongs to nobody.
        if (freeString(sessionClass) != "user")
            return 0;
        return ParseSessionName(name);
    }

    base::Result<std::uint32_t> sessionUser(std::int64_t session) const override
    {
        // 0, the none value, and negative ids are rejected before any lookup.
        if (session <= 0)
            return base::fail("no such session");
        if (const std::string file = testSeatFile(); !file.empty()) {
            auto found = seatSession(file, session);
            if (!found)
                return base::fail(found.error());
            return found->uid;
        }
        uid_t uid = 0;
        if (::sd_session_get_uid(std::to_string(session).c_str(), &uid) < 0)
            return base::fail("no such session");
        return static_cast<std::uint32_t>(uid);
    }

    base::Result<Environment> sessionEnvironment(std::int64_t session) const override
    {
        auto uid = sessionUser(session);
        if (!uid)
            return base::fail(uid.error());
        auto user = userEntry(*uid);
        if (!user)
            return base::fail(user.error());
        // These three come from the user database on both paths.
        Environment env {{"HOME", user->home}, {"USER", user->name}, {"SHELL", user->shell}};
        if (const std::string file = testSeatFile(); !file.empty()) {
            auto found = seatSession(file, session);
            if (!found)
                return base::fail(found.error());
            // The file's home overrides the database's only when it is set. Its variables override
            // or add freely, and this path sets no XDG_RUNTIME_DIR of its own.
            if (!found->home.empty())
                env["HOME"] = found->home;
            for (const auto &[name, value] : found->environment)
                env[name] = value;
            return env;
        }
        const std::string name = std::to_string(session);
        // Derived from the uid rather than asked of logind: uid 1000 gives /run/user/1000.
        env["XDG_RUNTIME_DIR"] = "/run/user/" + std::to_string(*uid);
        char *display = nullptr;
        if (::sd_session_get_display(name.c_str(), &display) >= 0 && display)
            env["DISPLAY"] = freeString(display);
        // XAUTHORITY is set only when the leader is known and its environment holds a non-empty
        // value.
        if (const long leader = sessionLeader(name); leader > 0) {
            if (std::string xauthority = processVariable(leader, "XAUTHORITY"); !xauthority.empty())
                env["XAUTHORITY"] = xauthority;
        }
        return env;
    }

    base::Result<std::unique_ptr<ConsoleWatch>> watch(std::function<void()> onChange) override
    {
        if (const std::string file = testSeatFile(); !file.empty())
            return std::unique_ptr<ConsoleWatch>(new SeatFileWatch(file, std::move(onChange)));
        sd_login_monitor *monitor = nullptr;
        // sd-login returns negative errno values, so the sign is flipped for the error.
        if (const int r = ::sd_login_monitor_new("session", &monitor); r < 0)
            return base::fail(base::Error::system(-r, "watch sessions"));
        return std::unique_ptr<ConsoleWatch>(new LogindWatch(monitor, std::move(onChange)));
    }
};

} // namespace

ConsoleSessions &SystemConsoleSessions()
{
    // LinuxConsoleSessions has no members, so every call asks the file or logind afresh.
    static LinuxConsoleSessions sessions;
    return sessions;
}

std::string testSeatFile()
{
#ifdef HALCYRA_TESTING
    // Only testing builds look for the file; an unset or empty root means no file.
    if (const char *root = std::getenv("HALCYRA_TEST_ROOT"); root && root[0] != '\0') {
        std::string file = std::string(root) + "/run/halcyra-test/seat0.json";
        std::error_code ec;
        // The error_code form returns false instead of throwing when the path cannot be checked.
        if (std::filesystem::exists(file, ec))
            return file;
    }
#endif
    return {};
}

std::int64_t ParseSessionName(const std::string &name)
{
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
    // name.empty() comes first, so front() is never called on an empty name. Examples: 2 gives 2,
    // while 02, 0, -1, c1 and a value past int64 all give 0.
    if (name.empty() || ec != std::errc() || end != name.data() + name.size() || id <= 0
        || name.front() == '+' || name.front() == '0')
        return 0;
    return id;
}

} // namespace platform
