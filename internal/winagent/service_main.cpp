/*
 * Turns the arguments of tovrin-service into a ServiceOptions value and runs one mode from it. The
 * kOptions table drives both the parser and the usage text. Each entry maps an option name to a
 * boolean member, set by the option's mere presence, or to a string member, filled from "=value"
 * or from the next argument. RunService parses first, then checks the modes in a fixed order and
 * runs the first one that is set, so any other mode given on the same line is ignored. Parse
 * errors exit with 2 and a failing mode exits with 1.
 */
#include "internal/winagent/service_main.h"

#include "internal/platform/identity.h"
#include "internal/platform/service_host.h"
#include "internal/platform/service_manager.h"
#include "internal/winagent/config.h"
#include "internal/winagent/control_socket.h"
#include "internal/winagent/owner_ui.h"
#include "internal/winagent/protected_path.h"
#include "internal/winagent/server_migration.h"
#include "internal/winagent/service_control.h"
#include "internal/winagent/service_run.h"
#include "internal/winagent/worker.h"

#include <qcoro/qcorotask.h>

#include <ostream>

namespace winagent {
namespace {

// Each entry in kOptions sets exactly one of flag and text. The parser treats any entry without
// flag as a text option and writes through text.
struct OptionInfo
{
    const char *name;
    const char *help;
    bool ServiceOptions::*flag = nullptr;
    std::string ServiceOptions::*text = nullptr;
};

// This order is the order of the usage text only. Which mode runs is decided by the order of the
// checks in RunService.
const OptionInfo kOptions[] = {
    {"configure-owner-control", "grant only local start/stop/query to the installing owner",
        &ServiceOptions::configureOwnerControl},
    {"service", "run under the Windows service manager", &ServiceOptions::service},
    {"worker", "internal SYSTEM console-session worker", &ServiceOptions::worker},
    {"ui", "ordinary-user status window and tray", &ServiceOptions::ui},
    {"background", "start minimized to tray", &ServiceOptions::background},
    {"prepare-state", "copy the owner's identity into machine DPAPI protection",
        &ServiceOptions::prepareState},
    {"from-state", "owner identity directory", nullptr, &ServiceOptions::fromState},
    {"out-state", "private machine identity staging directory", nullptr, &ServiceOptions::outState},
    {"config", "absolute service configuration path", nullptr, &ServiceOptions::config},
    {"probe", "read local service status", &ServiceOptions::probe},
    {"check-config", "validate installed permissions, pins and identity without connecting",
        &ServiceOptions::checkConfig},
    {"check-install-dir", "validate a pre-existing protected installation directory", nullptr,
        &ServiceOptions::checkInstallDir},
    {"private", "require SYSTEM/Admin-only file access", &ServiceOptions::privateAccess},
    {"migrate-server", "owner-approved migration preserving the existing device identity",
        &ServiceOptions::migrateServer},
    {"from-server", "expected previous HTTPS server", nullptr, &ServiceOptions::fromServer},
    {"to-server", "new HTTPS server", nullptr, &ServiceOptions::toServer},
    {"ca-file", "new server private CA; empty uses system roots", nullptr, &ServiceOptions::caFile},
};

// Finds an option by exact, case-sensitive comparison in a linear scan of the table. It returns
// null for an unknown name, which the parser reports as not defined.
const OptionInfo *findOption(std::string_view name)
{
    for (const OptionInfo &option : kOptions) {
        if (name == option.name)
            return &option;
    }
    return nullptr;
}

// Prints the error's description as one line and yields exit code 1, so every mode failure looks
// the same on err.
int fail(std::ostream &err, const base::Error &error)
{
    err << error.describe() << '\n';
    return 1;
}

int probe(std::ostream &out, std::ostream &err)
{
    // result.error converts to true when the call succeeded. A failed call prints its error and
    // exits with 1.
    CallResult result = QCoro::waitFor(Call("status", ""));
    if (!result.error)
        return fail(err, result.error.error());
    // The random password is emptied before encoding, so the line printed to out carries no
    // password.
    result.status.randomPassword.clear();
    out << encodeStatus(result.status) << '\n';
    out.flush();
    return 0;
}

} // namespace

// Walks args from left to right. A text option given without "=" consumes the following argument
// whatever it is, so "--config --probe" sets config to "--probe". A repeated text option keeps its
// last value, and a repeated flag stays true.
bool ParseServiceOptions(
    const std::vector<std::string> &args, ServiceOptions &options, std::string &error)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // Rejects bare words, single-dash forms such as "-probe" and the lone "--".
        if (!arg.starts_with("--") || arg.size() == 2) {
            error = "unexpected argument: " + arg;
            return false;
        }
        // The name ends before the first '='. For "--config=/x", equals is 8, so the name is
        // arg.substr(2, 6), which is "config", and the value is "/x". An '=' with nothing after it
        // gives an empty value.
        const std::size_t equals = arg.find('=');
        const std::string name
            = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        const OptionInfo *option = findOption(name);
        if (!option) {
            error = "flag provided but not defined: --" + name;
            return false;
        }
        // A flag rejects any "=value", even "=true", so "--service=true" is a command-line error.
        if (option->flag) {
            if (equals != std::string::npos) {
                error = "flag takes no value: --" + name;
                return false;
            }
            options.*option->flag = true;
            continue;
        }
        if (equals != std::string::npos) {
            options.*option->text = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            options.*option->text = args[++i];
        } else {
            error = "flag needs an argument: --" + name;
            return false;
        }
    }
    return true;
}

// Each option is written as "  --name", with " value" added for text options, followed by its help
// on a tab-indented line.
std::string ServiceUsage()
{
    std::string text = "Usage of tovrin-service:\n";
    for (const OptionInfo &option : kOptions) {
        text += "  --";
        text += option.name;
        if (option.text)
            text += " value";
        text += "\n    \t";
        text += option.help;
        text += '\n';
    }
    return text;
}

// The modes are checked in this order: configure-owner-control, migrate-server, check-install-dir,
// check-config, prepare-state, service, worker, ui, probe. The first one set returns at once; with
// none set, the hint is printed and the exit code is 1.
int RunService(const std::vector<std::string> &args, std::ostream &out, std::ostream &err)
{
    ServiceOptions o;
    std::string error;
    if (!ParseServiceOptions(args, o, error)) {
        // The parse error is followed by the full usage text. Exit code 2 keeps command-line
        // errors apart from mode failures, which exit with 1.
        err << error << '\n' << ServiceUsage();
        return 2;
    }
    if (o.configureOwnerControl) {
        auto ok = ConfigureOwnerControl(
            o.config, platform::SystemIdentity(), platform::SystemServiceManager());
        return ok ? 0 : fail(err, ok.error());
    }
    if (o.migrateServer) {
        const base::Status ok = QCoro::waitFor(
            MigrateServer(base::CancellationToken(), o.config, o.fromServer, o.toServer, o.caFile));
        return ok ? 0 : fail(err, ok.error());
    }
    // This mode is chosen by a non-empty path rather than by a flag, so "--check-install-dir="
    // selects nothing.
    if (!o.checkInstallDir.empty()) {
        auto ok = protectedPath(o.checkInstallDir, o.privateAccess);
        return ok ? 0 : fail(err, ok.error());
    }
    if (o.checkConfig) {
        auto ok = CheckConfig(o.config);
        return ok ? 0 : fail(err, ok.error());
    }
    if (o.prepareState) {
        auto ok = PrepareIdentity(o.fromState, o.outState);
        return ok ? 0 : fail(err, ok.error());
    }
    if (o.service) {
        // Service mode refuses to run unless the process was started by the service manager.
        // Execute's own exit code is then returned as it is.
        if (!platform::ServiceHost::underManager())
            return fail(err, base::Error("not started by the service manager"));
        return Execute(o.config, platform::SystemIdentity());
    }
    if (o.worker) {
        // Blocks until the worker coroutine ends; a successful status gives exit code 0.
        const base::Status ended = QCoro::waitFor(RunWorker(base::CancellationToken(), o.config));
        return ended ? 0 : fail(err, ended.error());
    }
    if (o.ui) {
        auto ok = RunUI(o.background, ownProgramDir(), platform::SystemIdentity());
        return ok ? 0 : fail(err, ok.error());
    }
    if (o.probe)
        return probe(out, err);
    err << "choose --ui, --service, --prepare-state or --probe\n";
    return 1;
}

} // namespace winagent
