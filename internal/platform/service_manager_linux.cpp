/*
 * Implements the service-manager interface on systemd's D-Bus API through sd-bus, and chooses
 * which manager SystemServiceManager returns. SystemdManager keeps one system-bus connection,
 * opened on first use, and guards it with one mutex. Most calls first turn the unit name into its
 * object path with LoadUnit. knownUnitPath also rejects a LoadState of "not-found". The call then
 * reads properties or calls Manager methods. start and stop go through runJob, which waits for the
 * JobRemoved of the queued job. waitDetached instead watches PropertiesChanged on the transient
 * unit that runDetached created. grantOwner does not use the bus: it rewrites the polkit rule
 * file.
 */
#include "internal/base/atomic_file.h"
#include "internal/platform/service_manager.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

namespace platform {
namespace {

using namespace std::chrono_literals;

// The well-known bus name, object path and interfaces of systemd's manager. Unit object paths are
// not built here; they come back from LoadUnit.
constexpr const char *kDestination = "org.freedesktop.systemd1";
constexpr const char *kManagerPath = "/org/freedesktop/systemd1";
constexpr const char *kManager = "org.freedesktop.systemd1.Manager";
constexpr const char *kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char *kServiceInterface = "org.freedesktop.systemd1.Service";

// Labels a negative sd-bus return code and wraps it as a system error with the sign flipped, so r
// = -13 becomes system error 13. When the D-Bus error carries a message, it is appended after ":
// ".
base::Error busError(const char *what, int r, const sd_bus_error *error = nullptr)
{
    std::string text = what;
    if (error && error->message)
        text += std::string(": ") + error->message;
    return base::Error::wrap(text, base::Error::system(-r));
}

// Frees the error's name and message when the holder leaves scope, on every return path.
struct BusError
{
    sd_bus_error value = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&value); }
};

// Drops this holder's reference to a built call or a reply when it leaves scope, so early returns
// release it too.
struct Message
{
    sd_bus_message *value = nullptr;
    ~Message() { sd_bus_message_unref(value); }
};

// systemd over the system bus. One connection, used under a lock.
class SystemdManager final : public ServiceManager
{
public:
    // Flushes any messages still queued before closing, so a StopUnit already sent by requestStop
    // still reaches systemd.
    ~SystemdManager() override { sd_bus_flush_close_unref(m_bus); }

    // Uses unitPath, not knownUnitPath, so an unknown unit yields false rather than the "service
    // not found" error. Its LoadState reads "not-found".
    base::Result<bool> exists(const std::string &unit) override
    {
        std::lock_guard lock(m_mutex);
        auto path = unitPath(unit);
        if (!path)
            return base::fail(path.error());
        auto state = stringProperty(*path, kUnitInterface, "LoadState");
        if (!state)
            return base::fail(state.error());
        return *state != "not-found";
    }

    base::Result<ServiceStatus> status(const std::string &unit) override
    {
        std::lock_guard lock(m_mutex);
        auto path = knownUnitPath(unit);
        if (!path)
            return base::fail(path.error());
        auto active = stringProperty(*path, kUnitInterface, "ActiveState");
        if (!active)
            return base::fail(active.error());
        // ExecMainStatus is read from the Service interface, not the Unit one. It is passed
        // through even while the unit runs.
        auto code = intProperty(*path, kServiceInterface, "ExecMainStatus");
        if (!code)
            return base::fail(code.error());
        return SystemdStatus(*active, *code);
    }

    base::Status start(const std::string &unit) override
    {
        std::lock_guard lock(m_mutex);
        if (auto path = knownUnitPath(unit); !path)
            return base::fail(path.error());
        // Waits up to 90 s for the start job. On time-out it returns "timeout", and the job is
        // left to systemd.
        return runJob("StartUnit", unit, 90s);
    }

    base::Status stop(const std::string &unit) override
    {
        std::lock_guard lock(m_mutex);
        if (auto path = knownUnitPath(unit); !path)
            return base::fail(path.error());
        // Allows 300 s, longer than start, because the job ends only once the unit's processes are
        // gone.
        return runJob("StopUnit", unit, 300s);
    }

    base::Status requestStop(const std::string &unit) override
    {
        std::lock_guard lock(m_mutex);
        if (auto path = knownUnitPath(unit); !path)
            return base::fail(path.error());
        // The job is queued; systemd carries it out whether or not anyone waits for it.
        BusError error;
        Message reply;
        // Same StopUnit call in "replace" mode as stop() makes. Here the returned job path is
        // dropped and no JobRemoved is awaited, so callers poll status() until stopped().
        const int r = sd_bus_call_method(m_bus, kDestination, kManagerPath, kManager, "StopUnit",
            &error.value, &reply.value, "ss", unit.c_str(), "replace");
        if (r < 0)
            return base::fail(busError("StopUnit", r, &error.value));
        return {};
    }

    base::Result<StartType> startType(const std::string &unit) override
    {
        std::lock_guard lock(m_mutex);
        auto path = knownUnitPath(unit);
        if (!path)
            return base::fail(path.error());
        auto state = stringProperty(*path, kUnitInterface, "UnitFileState");
        if (!state)
            return base::fail(state.error());
        // Only the exact state "enabled" counts as Automatic. Every other UnitFileState maps to
        // OnDemand.
        return *state == "enabled" ? StartType::Automatic : StartType::OnDemand;
    }

    base::Status setStartType(const std::string &unit, StartType type) override
    {
        std::lock_guard lock(m_mutex);
        if (auto path = knownUnitPath(unit); !path)
            return base::fail(path.error());
        BusError error;
        Message reply;
        // A null-terminated string vector holding the single unit file name, in the form
        // sd_bus_message_append_strv expects.
        const char *files[] = {unit.c_str(), nullptr};
        Message call;
        int r = sd_bus_message_new_method_call(m_bus, &call.value, kDestination, kManagerPath,
            kManager, type == StartType::Automatic ? "EnableUnitFiles" : "DisableUnitFiles");
        // Each step runs only while r is non-negative, so the first failure is the one reported.
        if (r >= 0)
            r = sd_bus_message_append_strv(call.value, const_cast<char **>(files));
        if (r >= 0)
            r = type == StartType::Automatic ? sd_bus_message_append(call.value, "bb", 0, 1)
                                             : sd_bus_message_append(call.value, "b", 0);
        if (r >= 0)
            r = sd_bus_call(m_bus, call.value, 0, &error.value, &reply.value);
        if (r < 0)
            return base::fail(busError("change start type", r, &error.value));
        Message reload;
        BusError reloadError;
        // Reload makes systemd re-read unit files after the link change. It is a separate call, so
        // if it fails the link has already changed but the call still reports an error.
        r = sd_bus_call_method(m_bus, kDestination, kManagerPath, kManager, "Reload",
            &reloadError.value, &reload.value, "");
        if (r < 0)
            return base::fail(busError("reload units", r, &reloadError.value));
        return {};
    }

    base::Status grantOwner(const std::string &unit, std::uint32_t uid, unsigned rights) override
    {
        // Accepts only bits inside kOwnerRights: 0x40 is refused, while 0x35 or any subset of it
        // passes.
        if ((rights & ~kOwnerRights) != 0)
            return base::fail("unsupported service rights");
        const std::string path = ownerRulePath(unit);
        std::stringstream existing;
        // A missing rule file reads as empty text, which MergeOwnerRule turns into a new rule
        // listing only uid.
        existing << std::ifstream(path).rdbuf();
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        // Writes the merged rule with mode 0644.
        return base::WritePrivateFile(path, MergeOwnerRule(unit, existing.str(), uid), 0644);
    }

    base::Result<std::string> runDetached(const std::vector<std::string> &argv,
        const std::map<std::string, std::string> &env) override
    {
        // An empty argv is refused before the bus is touched, because argv[0] is needed as the
        // ExecStart path.
        if (argv.empty())
            return base::fail("absolute program required");
        std::lock_guard lock(m_mutex);
        if (auto ok = connect(); !ok)
            return base::fail(ok.error());
        std::random_device random;
        // The transient unit name carries a random number from random_device. The whole name is
        // the id the caller later gives to waitDetached.
        const std::string unit = "halcyra-detached-" + std::to_string(random()) + ".service";
        Message call;
        int r = sd_bus_message_new_method_call(
            m_bus, &call.value, kDestination, kManagerPath, kManager, "StartTransientUnit");
        // Once an earlier step has failed, this skips the append, so the first negative r reaches
        // the final check.
        const auto append = [&](auto... args) {
            if (r >= 0)
                r = sd_bus_message_append(call.value, args...);
        };
        // StartTransientUnit takes (name, mode, properties, aux). Mode "fail" refuses the start
        // when it would conflict with a queued job.
        append("ss", unit.c_str(), "fail");
        if (r >= 0)
            r = sd_bus_message_open_container(call.value, 'a', "(sv)");
        // RemainAfterExit keeps the unit loaded after its program ends, so waitDetached can still
        // read the exit stamp and status.
        append("(sv)", "RemainAfterExit", "b", 1);
        // ExecStart: a(sbas) of one entry.
        if (r >= 0)
            r = sd_bus_message_open_container(call.value, 'r', "sv");
        append("s", "ExecStart");
        if (r >= 0)
            r = sd_bus_message_open_container(call.value, 'v', "a(sbas)");
        if (r >= 0)
            r = sd_bus_message_open_container(call.value, 'a', "(sbas)");
        if (r >= 0)
            r = sd_bus_message_open_container(call.value, 'r', "sbas");
        // Builds the ExecStart entry as (path, ignore-failure = false, argv). The path is argv[0],
        // and argv is passed whole, so the program also sees argv[0] as its own name.
        append("sb", argv.front().c_str(), 0);
        std::vector<const char *> words;
        for (const std::string &word : argv)
            words.push_back(word.c_str());
        words.push_back(nullptr);
        if (r >= 0)
            r = sd_bus_message_append_strv(call.value, const_cast<char **>(words.data()));
        // Closes four levels: the entry struct, the entry array, the variant and the ExecStart
        // (sv) struct. The property array stays open for Environment.
        for (int i = 0; i < 4 && r >= 0; ++i)
            r = sd_bus_message_close_container(call.value);
        // pairs owns the "KEY=value" strings, so the pointers in envWords stay valid until they
        // are appended. Map order puts the keys in sorted order.
        std::vector<std::string> pairs;
        for (const auto &[key, value] : env)
            pairs.push_back(key + "=" + value);
        std::vector<const char *> envWords;
        for (const std::string &pair : pairs)
            envWords.push_back(pair.c_str());
        envWords.push_back(nullptr);
        if (r >= 0)
            r = sd_bus_message_open_container(call.value, 'r', "sv");
        append("s", "Environment");
        if (r >= 0)
            r = sd_bus_message_open_container(call.value, 'v', "as");
        if (r >= 0)
            r = sd_bus_message_append_strv(call.value, const_cast<char **>(envWords.data()));
        // Closes three levels: the variant, Environment's (sv) struct and the property array
        // itself.
        for (int i = 0; i < 3 && r >= 0; ++i)
            r = sd_bus_message_close_container(call.value);
        // An empty auxiliary-unit array, the last argument StartTransientUnit needs.
        append("a(sa(sv))", 0);
        BusError error;
        Message reply;
        if (r >= 0)
            r = sd_bus_call(m_bus, call.value, 0, &error.value, &reply.value);
        if (r < 0)
            return base::fail(busError("run detached", r, &error.value));
        // Returns once systemd has accepted the job. The program may not be running yet.
        return unit;
    }

    base::Result<int> waitDetached(
        const std::string &id, std::chrono::milliseconds timeout) override
    {
        std::unique_lock lock(m_mutex);
        // Uses unitPath rather than knownUnitPath. A transient unit whose program has ended is
        // still loaded, because RemainAfterExit was set.
        auto path = unitPath(id);
        if (!path)
            return base::fail(path.error());
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The unit stays loaded after its program ends (RemainAfterExit): wait for its exit
        // time stamp, woken by its property changes.
        const std::string match = "type='signal',interface='org.freedesktop.DBus.Properties',"
                                  "member='PropertiesChanged',path='"
            + *path + "'";
        sd_bus_slot *slot = nullptr;
        // The match subscribes this connection to the unit's PropertiesChanged signals, so
        // sd_bus_wait wakes on property updates and not only at the deadline. Every return unrefs
        // the slot.
        sd_bus_add_match(m_bus, &slot, match.c_str(), nullptr, nullptr);
        for (;;) {
            auto exited
                = uint64Property(*path, kServiceInterface, "ExecMainExitTimestampMonotonic");
            if (!exited) {
                sd_bus_slot_unref(slot);
                return base::fail(exited.error());
            }
            // A non-zero monotonic exit stamp means the main process has ended, so ExecMainStatus
            // now holds its exit code.
            if (*exited != 0) {
                auto code = intProperty(*path, kServiceInterface, "ExecMainStatus");
                sd_bus_slot_unref(slot);
                return code;
            }
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                deadline - std::chrono::steady_clock::now());
            // The deadline is checked only after a property read. A zero timeout therefore still
            // returns the code of a program that has already ended.
            if (left <= 0us) {
                sd_bus_slot_unref(slot);
                return base::fail(base::Error("timeout", base::ErrorKind::DeadlineExceeded));
            }
            // Dispatches everything queued, then blocks. The wait limit is in microseconds: 10 s
            // gives 10000000.
            while (sd_bus_process(m_bus, nullptr) > 0) { }
            sd_bus_wait(m_bus, static_cast<std::uint64_t>(left.count()));
        }
    }

private:
    // Opens the system bus on the first call and reuses it afterwards. A failed open leaves m_bus
    // null, so a later call tries again. Callers hold m_mutex.
    base::Status connect()
    {
        if (m_bus)
            return {};
        const int r = sd_bus_open_system(&m_bus);
        if (r < 0) {
            m_bus = nullptr;
            return base::fail(base::Error::wrap("system bus unavailable", base::Error::system(-r)));
        }
        return {};
    }

    // LoadUnit returns the unit's object path and loads the unit if needed. The reply is read as
    // an object path ("o").
    base::Result<std::string> unitPath(const std::string &unit)
    {
        if (auto ok = connect(); !ok)
            return base::fail(ok.error());
        BusError error;
        Message reply;
        int r = sd_bus_call_method(m_bus, kDestination, kManagerPath, kManager, "LoadUnit",
            &error.value, &reply.value, "s", unit.c_str());
        if (r < 0)
            return base::fail(busError("load unit", r, &error.value));
        const char *path = nullptr;
        r = sd_bus_message_read(reply.value, "o", &path);
        if (r < 0 || !path)
            return base::fail(busError("load unit", r));
        return std::string(path);
    }

    // Resolves the path like unitPath, then turns a LoadState of "not-found" into the "service not
    // found" error the interface promises.
    base::Result<std::string> knownUnitPath(const std::string &unit)
    {
        auto path = unitPath(unit);
        if (!path)
            return path;
        auto state = stringProperty(*path, kUnitInterface, "LoadState");
        if (!state)
            return base::fail(state.error());
        if (*state == "not-found")
            return base::fail("service not found");
        return path;
    }

    base::Result<std::string> stringProperty(
        const std::string &path, const char *interface, const char *name)
    {
        BusError error;
        char *value = nullptr;
        const int r = sd_bus_get_property_string(
            m_bus, kDestination, path.c_str(), interface, name, &error.value, &value);
        if (r < 0)
            return base::fail(busError("read unit property", r, &error.value));
        std::string out = value ? value : "";
        std::free(value);
        return out;
    }

    base::Result<int> intProperty(const std::string &path, const char *interface, const char *name)
    {
        BusError error;
        std::int32_t value = 0;
        // Reads the property as a D-Bus int32 ('i'). uint64Property below reads 't'.
        const int r = sd_bus_get_property_trivial(
            m_bus, kDestination, path.c_str(), interface, name, &error.value, 'i', &value);
        if (r < 0)
            return base::fail(busError("read unit property", r, &error.value));
        return value;
    }

    base::Result<std::uint64_t> uint64Property(
        const std::string &path, const char *interface, const char *name)
    {
        BusError error;
        std::uint64_t value = 0;
        const int r = sd_bus_get_property_trivial(
            m_bus, kDestination, path.c_str(), interface, name, &error.value, 't', &value);
        if (r < 0)
            return base::fail(busError("read unit property", r, &error.value));
        return value;
    }

    // Queues the job and waits for systemd's JobRemoved of it.
    base::Status runJob(const char *method, const std::string &unit, std::chrono::seconds limit)
    {
        struct Wait
        {
            std::string job;
            std::string result;
            bool done = false;
        } wait;
        sd_bus_slot *slot = nullptr;
        // The match is installed before the job is queued. Signals that arrive during the call are
        // only dispatched by sd_bus_process below, after wait.job has been set. The handler
        // ignores removals of other jobs by comparing object paths.
        int r = sd_bus_match_signal(
            m_bus, &slot, kDestination, kManagerPath, kManager, "JobRemoved",
            [](sd_bus_message *m, void *data, sd_bus_error *) -> int {
                auto *w = static_cast<Wait *>(data);
                std::uint32_t id = 0;
                const char *job = nullptr;
                const char *unitName = nullptr;
                const char *result = nullptr;
                if (sd_bus_message_read(m, "uoss", &id, &job, &unitName, &result) >= 0 && job
                    && w->job == job) {
                    w->done = true;
                    w->result = result ? result : "";
                }
                return 0;
            },
            &wait);
        if (r < 0)
            return base::fail(busError("watch jobs", r));
        BusError subscribeError;
        Message subscribed;
        // Subscribe asks systemd to emit manager signals such as JobRemoved to this connection.
        sd_bus_call_method(m_bus, kDestination, kManagerPath, kManager, "Subscribe",
            &subscribeError.value, &subscribed.value, "");
        BusError error;
        Message reply;
        r = sd_bus_call_method(m_bus, kDestination, kManagerPath, kManager, method, &error.value,
            &reply.value, "ss", unit.c_str(), "replace");
        const char *job = nullptr;
        if (r >= 0)
            r = sd_bus_message_read(reply.value, "o", &job);
        if (r < 0) {
            sd_bus_slot_unref(slot);
            return base::fail(busError(method, r, &error.value));
        }
        // The job's object path from the reply identifies which JobRemoved belongs to this call.
        wait.job = job ? job : "";
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!wait.done) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0us)
                break;
            // Keeps dispatching while messages are pending, and blocks only when none are left.
            if (sd_bus_process(m_bus, nullptr) > 0)
                continue;
            sd_bus_wait(m_bus, static_cast<std::uint64_t>(left.count()));
        }
        sd_bus_slot_unref(slot);
        // When the deadline passes, only this wait ends; the job itself stays with systemd.
        if (!wait.done)
            return base::fail(base::Error("timeout", base::ErrorKind::DeadlineExceeded));
        // JobRemoved reports "done" on success. Any other result, for example "failed", becomes an
        // error such as "StopUnit <unit>: failed".
        if (wait.result != "done")
            return base::fail(std::string(method) + " " + unit + ": " + wait.result);
        return {};
    }

    std::mutex m_mutex;
    sd_bus *m_bus = nullptr;
};

} // namespace

// lastExitCode passes through unchanged in every state, so a running unit still shows the code of
// its previous run.
ServiceStatus SystemdStatus(const std::string &activeState, int lastExitCode)
{
    ServiceStatus status;
    status.running
        = activeState == "active" || activeState == "activating" || activeState == "reloading";
    // The stop job has begun but the unit's processes are still ending.
    status.stopping = activeState == "deactivating";
    status.lastExitCode = lastExitCode;
    return status;
}

std::unique_ptr<ServiceManager> SystemdServiceManager()
{
    return std::make_unique<SystemdManager>();
}

// In testing builds, a non-empty variable selects a testbed client. There is one client per socket
// path, created under its own lock and kept for the life of the process. Otherwise a single
// systemd manager is made on the first call.
ServiceManager &SystemServiceManager()
{
#ifdef HALCYRA_TESTING
    if (const char *socket = std::getenv("HALCYRA_TEST_SERVICE_MANAGER");
        socket && socket[0] != '\0') {
        static std::mutex mutex;
        static std::map<std::string, std::unique_ptr<ServiceManager>> testbeds;
        std::lock_guard lock(mutex);
        auto &manager = testbeds[socket];
        if (!manager)
            manager = TestbedServiceManager(socket);
        return *manager;
    }
#endif
    // Function-local static: it is created once, on first use, and its initialisation is
    // thread-safe.
    static std::unique_ptr<ServiceManager> systemd = SystemdServiceManager();
    return *systemd;
}

} // namespace platform
