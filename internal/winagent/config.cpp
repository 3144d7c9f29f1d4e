/*
 * Loads the service's JSON configuration and checks every path it names before the service relies
 * on it. LoadConfig guards the configuration file and its folder, reads at most one byte past the
 * size limit, decodes the record, then applies the server, path and owner rules. After that it
 * checks the private state folder, the engine bundle files and the optional CA file, and verifies
 * the engine last. CheckConfig runs LoadConfig and then checks the identity stored in the state
 * folder against it. PrepareIdentity copies an owner's identity into a new machine-protected file
 * and never overwrites an existing one.
 */
#include "internal/winagent/config.h"

#include "internal/agent/client_tls.h"
#include "internal/agent/engine.h"
#include "internal/base/json.h"
#include "internal/base/origin.h"
#include "internal/identity/identity.h"
#include "internal/identity/passwords.h"
#include "internal/winagent/protected_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace winagent {
namespace {

// The path is folded lexically, without touching the disk, before its parent is taken, so
// "/opt/x/../y/host" yields "/opt/y".
std::string folderOf(const std::string &path)
{
    return std::filesystem::path(path).lexically_normal().parent_path().string();
}

// Only a leading '/' counts as absolute. Empty passes so that an omitted ca_file is accepted;
// LoadConfig rejects an empty engine or state folder separately.
bool absolute(const std::string &path)
{
    return path.empty() || path.front() == '/';
}

base::Result<std::string> readSmallFile(const std::string &path, std::size_t limit)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return base::fail(base::Error::fileOperation("open", path, errno ? errno : EIO));
    // One byte more than the limit is requested so the caller can tell an oversized file apart.
    // With a limit of 16384, a 16385-byte file returns 16385 bytes and is refused, while a
    // 16384-byte file passes.
    std::string text(limit + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad())
        return base::fail(base::Error::fileOperation("read", path, EIO));
    // A short file sets eof and fail but not bad, so it is not an error here; the buffer shrinks
    // to the bytes actually read.
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

} // namespace

base::Status ReadConfigRecord(simdjson::dom::element element, Config &config)
{
    base::json::RecordReader reader;
    reader.field("server", config.server)
        .field("engine", config.engine)
        .field("state_dir", config.stateDir)
        .field("ca_file", config.caFile)
        .field("owner_sid", config.ownerSid);
    return reader.read(element);
}

void WriteConfigRecord(base::json::Writer &writer, const Config &config)
{
    writer.beginObject();
    writer.field("server", config.server);
    writer.field("engine", config.engine);
    writer.field("state_dir", config.stateDir);
    writer.field("ca_file", config.caFile);
    writer.field("owner_sid", config.ownerSid);
    writer.endObject();
}

base::Status LoadConfig(const std::string &path, Config &config)
{
    // The file and its folder are checked before opening, so a file that others could replace is
    // refused before its content is trusted.
    if (auto ok = protectedPath(path, false); !ok)
        return ok;
    if (auto ok = protectedPath(folderOf(path), false); !ok)
        return ok;
    auto text = readSmallFile(path, kMaxConfigBytes);
    if (!text)
        return base::fail(text.error());
    if (text->size() > kMaxConfigBytes)
        return base::fail("configuration too large");
    base::json::Document doc;
    if (auto ok = doc.parse(*text); !ok)
        return ok;
    if (auto ok = ReadConfigRecord(doc.root(), config); !ok)
        return ok;
    if (auto ok = base::ValidateServer(config.server); !ok)
        return ok;
    // Absoluteness is tested before emptiness, so an empty state_dir passes this test and fails on
    // the next one with the "required" message.
    if (!absolute(config.engine) || !absolute(config.stateDir) || !absolute(config.caFile))
        return base::fail("service paths must be absolute");
    if (config.engine.empty() || config.stateDir.empty())
        return base::fail("engine and private state required");
    // The owner must parse as a SID and must not be one of the trusted accounts; the tests show
    // that "uid:0" and "S-1-5-18" are refused here.
    const auto owner = parseSid(config.ownerSid);
    if (!owner || trustedSID(config.ownerSid))
        return base::fail("installing owner's user SID required");
    // The state folder must be private (true), whereas the engine files below only need to be
    // protected.
    if (auto ok = protectedPath(config.stateDir, true); !ok)
        return ok;
    const std::string engineFolder = folderOf(config.engine);
    // The engine, its folder and the two companion files beside it are all checked, because
    // verifying the engine alone would leave the files loaded next to it open to replacement.
    for (const std::string &file : {config.engine, engineFolder, engineFolder + "/brisko_core.so",
             engineFolder + "/icudtl.dat"}) {
        if (auto ok = protectedPath(file, false); !ok)
            return ok;
    }
    if (!config.caFile.empty()) {
        if (auto ok = protectedPath(config.caFile, false); !ok)
            return ok;
    }
    // The engine's content is verified only after every file of its bundle has passed the
    // ownership checks.
    return agent::VerifyEngine(config.engine);
}

base::Status CheckConfig(const std::string &path)
{
    Config config;
    if (auto ok = LoadConfig(path, config); !ok)
        return ok;
    // The identity file must itself be private before its contents are loaded and trusted.
    if (auto ok
        = protectedPath(config.stateDir + "/" + std::string(identity::kIdentityFileName), true);
        !ok)
        return ok;
    auto identity = identity::LoadIdentity(config.stateDir);
    if (!identity)
        return base::fail(identity.error());
    if (identity->server != config.server)
        return base::fail("identity/server mismatch");
    if (auto ok = identity::ValidateAccessPassword(identity->unattendedPassword); !ok)
        return ok;
    // The TLS setup is built only to prove that the configured roots load; the result is
    // discarded.
    if (auto tls = agent::ClientTLS(config.caFile); !tls)
        return base::fail(tls.error());
    return {};
}

base::Status PrepareIdentity(const std::string &fromState, const std::string &outState)
{
    auto identity = identity::LoadIdentity(fromState);
    if (!identity)
        return base::fail(identity.error());
    // The password is validated before the destination folder is prepared, so a refused identity
    // leaves nothing on disk.
    if (!identity::ValidateAccessPassword(identity->unattendedPassword))
        return base::fail("set an owner password before installing unattended service");
    if (auto ok = preparePrivateDir(outState); !ok)
        return ok;
    const std::string target = outState + "/" + std::string(identity::kIdentityFileName);
    struct stat st
    {
    };
    // lstat does not follow links, so a link at the target counts as existing. Any result other
    // than ENOENT refuses, which means an existing identity is never overwritten.
    if (::lstat(target.c_str(), &st) == 0 || errno != ENOENT)
        return base::fail("destination identity already exists or is inaccessible");
    return identity::saveIdentity(outState, platform::ProtectionScope::Machine, *identity);
}

} // namespace winagent
