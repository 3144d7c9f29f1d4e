/*
 * Runs the root helper, in one of two modes. With --uninstall it removes the agent's service,
 * files and state, keeping the first error. Otherwise it installs from the user's staging folder.
 * It checks root, the owner uid and an HTTPS server, confirms the folder is the owner's, and
 * copies it into a private folder under the system run folder. It verifies that copy against the
 * pin and writes the path list and owner there. It seals any identity from standard input, checks
 * the certificate, and runs the install script with a fixed PATH. It verifies the installed files
 * and, on failure, removes an installation this run created. The outcome is written back to the
 * user's folder as result.json.
 */
#include "internal/desktopinstall/install_helper.h"

#include "internal/agent/client_tls.h"
#include "internal/base/native_frame.h"
#include "internal/base/origin.h"
#include "internal/base/unique_fd.h"
#include "internal/desktopinstall/elevation.h"
#include "internal/desktopinstall/existing_install.h"
#include "internal/desktopinstall/helper_staging.h"
#include "internal/desktopinstall/install.h"
#include "internal/desktopinstall/installed.h"
#include "internal/desktopinstall/regular_file.h"
#include "internal/identity/identity.h"
#include "internal/platform/data_protection.h"
#include "internal/platform/elevation.h"
#include "internal/platform/folders.h"
#include "internal/platform/identity.h"
#include "internal/platform/service_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <iostream>

namespace desktopinstall {

namespace fs = std::filesystem;

namespace {

constexpr const char *kSystemPath = "/usr/sbin:/usr/bin:/sbin:/bin";

std::optional<std::uint32_t> parseOwner(std::string_view text)
{
    std::uint32_t uid = 0;
    // Accepts only a whole decimal number that fits 32 bits and is not 0, so root is never the
    // owner. "1000" gives 1000, while "1000x", "+1000", "" and "0" give nullopt.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || uid == 0)
        return std::nullopt;
    return uid;
}

// The user's staging folder itself, not a link, and theirs.
base::Status checkUserStaging(const std::string &staging, std::uint32_t owner)
{
    if (staging.empty() || staging.front() != '/')
        return base::fail("staging folder must be absolute");
    // O_NOFOLLOW refuses a link as the folder itself. fstat on the opened descriptor checks the
    // very folder that was opened, not a path looked up again.
    base::UniqueFd fd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st
    {
    };
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0)
        return base::fail(fileError("open", staging, errno));
    if (st.st_uid != owner)
        return base::fail("staging folder is not the owner's");
    return {};
}

// The owner's identity record from the installer, sealed in machine scope as owner-state.
base::Status sealOwnerState(
    base::ByteReader &input, const std::string &server, const std::string &folder)
{
    // One native frame is read from the input and its body parsed as an identity. Its server must
    // equal the requested one.
    auto body = base::ReadNativeBody(input);
    if (!body)
        return base::fail(body.error());
    auto identity = identity::parseIdentityJson(body->text());
    if (!identity)
        return base::fail(identity.error());
    if (identity->server != server)
        return base::fail("portable identity unavailable");
    std::error_code ec;
    // Any earlier content is cleared so only this identity is saved there, in machine scope.
    fs::remove_all(folder, ec);
    return identity::saveIdentity(folder, platform::ProtectionScope::Machine, *identity);
}

// The staged certificate file must be exactly the existing installation's, and usable.
base::Status checkTrust(const std::string &copy, const std::optional<std::string> &expected)
{
    const std::string staged = copy + "/" + std::string(kStagedCertificate);
    std::error_code ec;
    // symlink_status counts a link as present instead of following it.
    const bool present = fs::exists(fs::symlink_status(staged, ec));
    // There are four cases. No file and none expected passes. A file with none expected, or
    // differing bytes, fails "not the installation's". An expected file that is missing fails
    // "certificate file missing". Equal bytes must still load as certificates.
    if (!present && !expected)
        return {};
    auto bytes = present ? readRegularFile(copy, kStagedCertificate, kMaxCertificateBytes)
                         : base::Result<std::string>(base::fail("certificate file missing"));
    if (!bytes)
        return base::fail(bytes.error());
    if (!expected || *bytes != *expected)
        return base::fail("certificate file is not the installation's");
    if (auto tls = agent::ClientTLS(staged); !tls)
        return base::fail(tls.error());
    return {};
}

std::map<std::string, std::string> scriptEnvironment(
    const HelperContext &context, std::uint32_t owner)
{
    // Starts from extraEnv, but PATH and the owner variable are always set here, so extraEnv
    // cannot override them. With extraPath "/x" PATH becomes "/x:" followed by the system folders.
    std::map<std::string, std::string> env = context.extraEnv;
    env["PATH"] = context.extraPath.empty() ? std::string(kSystemPath)
                                            : context.extraPath + ":" + kSystemPath;
    env["PKEXEC_UID"] = std::to_string(owner);
    return env;
}

struct CheckedRequest
{
    std::uint32_t owner = 0;
};

tl::expected<CheckedRequest, Failure> prepare(
    const HelperContext &context, const HelperOptions &options)
{
    platform::Identity &process = context.process ? *context.process : platform::SystemIdentity();
    // Elevation is checked first; the owner comes from the context, never from the arguments.
    if (!process.isElevated())
        return tl::unexpected(stageFailure("PREPARE", base::Error("root required")));
    const auto owner = parseOwner(context.ownerUid);
    if (!owner)
        return tl::unexpected(stageFailure("PREPARE", base::Error("installing owner unknown")));
    if (auto valid = base::ValidateServer(options.server); !valid)
        return tl::unexpected(stageFailure("PREPARE", valid.error()));
    if (!options.server.starts_with("https://"))
        return tl::unexpected(stageFailure("PREPARE", base::Error("HTTPS server required")));
    return CheckedRequest {*owner};
}

} // namespace

bool parseHelperOptions(const std::vector<std::string> &args, HelperOptions &options)
{
    // --uninstall counts only as the sole argument. Otherwise options come in any order, and a
    // repeated --server or --staging takes the last value. A value-taking option at the end, or
    // any unknown word, fails. Both server and staging must be set.
    if (args.size() == 1 && args[0] == "--uninstall") {
        options.uninstall = true;
        return true;
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg == "--owner-state") {
            options.ownerState = true;
        } else if ((arg == "--server" || arg == "--staging") && i + 1 < args.size()) {
            (arg == "--server" ? options.server : options.staging) = args[++i];
        } else {
            return false;
        }
    }
    return !options.server.empty() && !options.staging.empty();
}

base::Result<int> runProgram(const std::vector<std::string> &argv, const std::string &folder,
    const std::map<std::string, std::string> &env)
{
    platform::ProgramRun run;
    run.argv = argv;
    run.env = env;
    // The script runs in the private copy, and its standard output is sent to standard error with
    // the rest.
    run.workingDir = folder;
    // The script's output is for the log, never for whoever reads the helper's standard output.
    run.stdoutFd = STDERR_FILENO;
    run.stderrFd = STDERR_FILENO;
    return platform::RunToEnd(run);
}

tl::expected<void, Failure> helperInstall(
    const HelperContext &context, const HelperOptions &options)
{
    auto request = prepare(context, options);
    if (!request)
        return tl::unexpected(request.error());
    const std::uint32_t owner = request->owner;

    if (auto mine = checkUserStaging(options.staging, owner); !mine)
        return tl::unexpected(stageFailure("COPY", mine.error()));
    // The copy lives under the system run folder, created by this root process, and is removed on
    // every return by removeCopy.
    auto copy = makePrivateStaging(platform::systemRunDir());
    if (!copy)
        return tl::unexpected(stageFailure("COPY", copy.error()));
    const FolderGuard removeCopy(*copy);
    if (auto copied = copyStaging(options.staging, *copy, context.pin); !copied)
        return copied;

    auto files = verifyStaging(*copy, context.pin);
    if (!files)
        return tl::unexpected(files.error());
    // What the script installs is what this process has just checked, listed by it.
    if (auto listed = stagePathList(*copy, *files); !listed)
        return listed;

    const std::string ownerSid = "uid:" + std::to_string(owner);
    auto existing = readExistingInstallation(options.server, ownerSid, false);
    if (!existing)
        return tl::unexpected(existing.error());
    // The owner it installs for, whom an existing installation names too.
    if (auto staged = stageOwner(*copy, ownerSid); !staged)
        return staged;

    // Only the identity that came on standard input is carried over, never a staged file.
    const std::string ownerState = *copy + "/owner-state";
    std::error_code ec;
    // Any owner-state in the copy is removed before sealing, so a file the user staged under that
    // name never reaches the script.
    fs::remove_all(ownerState, ec);
    if (options.ownerState) {
        if (!context.input)
            return tl::unexpected(stageFailure("IDENTITY", base::Error("no identity given")));
        if (auto sealed = sealOwnerState(*context.input, options.server, ownerState); !sealed)
            return tl::unexpected(stageFailure("IDENTITY", sealed.error()));
    }

    if (auto trusted = checkTrust(*copy, existing->certificate); !trusted)
        return tl::unexpected(stageFailure("TRUST", trusted.error()));

    // Decided before the script runs: fresh means no existing installation and no unit file. A
    // failed verification then removes only an installation this run created.
    const bool fresh = !existing->present
        && !fs::exists(fs::symlink_status(platform::unitFilePath(platform::kAgentUnit), ec));
    std::vector<std::string> argv = {"/bin/sh", *copy + "/scripts/invoke-agent-install.sh",
        "--server-url", options.server, "--result-file", *copy + "/result.json"};
    // --ca-file is passed only with an existing certificate, already checked by checkTrust;
    // --source-state only with a sealed identity.
    if (existing->certificate)
        argv.insert(argv.end(), {"--ca-file", *copy + "/" + std::string(kStagedCertificate)});
    if (options.ownerState)
        argv.insert(argv.end(), {"--source-state", ownerState});
    auto status = context.run(argv, *copy, scriptEnvironment(context, owner));
    if (!status)
        return tl::unexpected(stageFailure("LAUNCH", status.error()));
    // The result is read from result.json in the private copy together with the script's exit
    // status.
    if (auto result = readInstallationResult(*copy, *status); !result)
        return result;

    // The script reported success; it counts only once the installed files are the payload's.
    if (auto verified = verifyInstalledPayload(*files, installationFolder()); !verified) {
        if (fresh) {
            platform::ServiceManager &manager
                = context.manager ? *context.manager : platform::SystemServiceManager();
            // A removal failure is only logged, so the VERIFY failure stays the reported one.
            if (auto removed = removeInstallation(manager); !removed)
                std::cerr << "halcyra-install-helper: " << removed.error().describe() << '\n';
        }
        return tl::unexpected(stageFailure("VERIFY", verified.error()));
    }
    return {};
}

base::Status removeInstallation(platform::ServiceManager &manager)
{
    // Every step is tried even after a failure; note keeps the first failure only, and first stays
    // success when all steps pass.
    base::Status first;
    const auto note = [&first](base::Status status) {
        if (!status && first)
            first = std::move(status);
    };
    const std::string unit = platform::kAgentUnit;
    auto exists = manager.exists(unit);
    if (!exists)
        note(base::fail(exists.error()));
    else if (*exists) {
        note(manager.stop(unit));
        note(manager.setStartType(unit, platform::StartType::OnDemand));
    }
    std::error_code ec;
    for (const std::string &file : {platform::unitFilePath(unit), platform::enableLinkPath(unit),
             platform::ownerRulePath(unit),
             platform::protectionKeyPath(platform::ProtectionScope::Machine)}) {
        // fs::remove returns false with no error for a missing file, so an already-absent file is
        // not a failure.
        if (!fs::remove(file, ec) && ec)
            note(base::fail(base::Error::wrap("cannot remove " + file, base::Error(ec.message()))));
    }
    for (const std::string &folder :
        {installationFolder(), platform::systemStateDir() + "/TovrinAgent",
            platform::systemRunDir() + "/TovrinAgent"}) {
        fs::remove_all(folder, ec);
        if (ec)
            note(base::fail(
                base::Error::wrap("cannot remove " + folder, base::Error(ec.message()))));
    }
    // The machine key's folders go too when nothing else is left in them.
    const std::string keys
        = fs::path(platform::protectionKeyPath(platform::ProtectionScope::Machine))
              .parent_path()
              .string();
    // fs::remove fails on a folder that is not empty, and these errors are not noted. So the key
    // folder and its parent go only when nothing else is in them.
    fs::remove(keys, ec);
    fs::remove(fs::path(keys).parent_path(), ec);
    return first;
}

namespace {

// Writes the result into the user's staging folder as theirs: through a new file beside it,
// never through a link, and only while the folder is still theirs.
void handBack(const std::string &staging, const std::string &ownerUid, const std::string &json)
{
    const auto owner = parseOwner(ownerUid);
    if (!owner || staging.empty() || staging.front() != '/')
        return;
    // The folder is opened again without following links, and its owner is checked on the
    // descriptor. All writes go through openat on that descriptor, so a path swapped in meanwhile
    // is not used.
    base::UniqueFd dir(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st
    {
    };
    if (!dir.valid() || ::fstat(dir.get(), &st) != 0 || st.st_uid != *owner)
        return;
    const char *temporary = ".result.json.new";
    ::unlinkat(dir.get(), temporary, 0);
    base::UniqueFd out(
        ::openat(dir.get(), temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid())
        return;
    const bool written
        = ::write(out.get(), json.data(), json.size()) == static_cast<ssize_t>(json.size())
        && ::fchown(out.get(), *owner, static_cast<gid_t>(-1)) == 0;
    if (!written || !out.close() || ::renameat(dir.get(), temporary, dir.get(), "result.json") != 0)
        ::unlinkat(dir.get(), temporary, 0);
}

std::string resultJson(const tl::expected<void, Failure> &outcome)
{
    std::string out;
    base::json::Writer w(out);
    w.beginObject();
    // Success gives ok true, an empty stage and system_code 0; a failure gives its stage and
    // system code.
    w.field("ok", outcome.has_value());
    w.field("stage", outcome ? std::string() : outcome.error().stage);
    w.key("system_code");
    w.integer(outcome ? 0 : outcome.error().systemCode);
    w.endObject();
    return out;
}

} // namespace

int runHelper(const HelperContext &context, const std::vector<std::string> &args)
{
    HelperOptions options;
    if (!parseHelperOptions(args, options)) {
        std::cerr << "usage: halcyra-install-helper --server <origin> --staging <folder> "
                     "[--owner-state] | --uninstall\n";
        // Exit 2 is for bad usage, 1 for a failed install or uninstall, and 0 for success.
        return 2;
    }
    platform::Identity &process = context.process ? *context.process : platform::SystemIdentity();
    // Uninstall needs root as well but writes no result file, since it has no staging folder.
    if (options.uninstall) {
        if (!process.isElevated()) {
            std::cerr << "halcyra-install-helper: root required\n";
            return 1;
        }
        platform::ServiceManager &manager
            = context.manager ? *context.manager : platform::SystemServiceManager();
        auto removed = removeInstallation(manager);
        if (!removed)
            std::cerr << "halcyra-install-helper: " << removed.error().describe() << '\n';
        return removed ? 0 : 1;
    }
    const auto outcome = helperInstall(context, options);
    if (!outcome)
        std::cerr << "halcyra-install-helper: " << outcome.error().code << " "
                  << outcome.error().stage << ": " << outcome.error().cause.describe() << '\n';
    // A script that left no result is reported as that: the installer then finds none either.
    if (outcome || outcome.error().code != kResultMissing)
        handBack(options.staging, context.ownerUid, resultJson(outcome));
    return outcome ? 0 : 1;
}

} // namespace desktopinstall
