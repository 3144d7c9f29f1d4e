#include "internal/winagent/sas_inject.h"

#include "internal/platform/folders.h"

#include <QSettings>
#include <QString>

#include <filesystem>
#include <limits>
#include <optional>

namespace winagent {
namespace {

constexpr std::int64_t kNoSession = 0xFFFFFFFF;

base::Status settingsStatus(const QSettings &settings, const std::string &file)
{
    if (settings.status() == QSettings::AccessError)
        return base::fail(base::Error::fileOperation("write", file, EACCES));
    if (settings.status() == QSettings::FormatError)
        return base::fail("invalid SAS policy file");
    return {};
}

// The policy value, nullopt when absent.
base::Result<std::optional<std::uint32_t>> readPolicy(QSettings &settings, const std::string &file)
{
    if (auto st = settingsStatus(settings, file); !st)
        return base::fail(st.error());
    const QVariant value = settings.value(kSasPolicyKey);
    if (!value.isValid())
        return std::optional<std::uint32_t>();
    bool ok = false;
    const qulonglong number = value.toString().trimmed().toULongLong(&ok, 0);
    if (!ok || number > std::numeric_limits<std::uint32_t>::max())
        return base::fail("invalid SAS policy value");
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(number));
}

} // namespace

std::string sasPolicyFile()
{
    return platform::systemConfigDir() + "/TovrinAgent/policies.conf";
}

base::Result<SasPolicyRestore> softwareSASPolicy(const std::string &file)
{
    const QString path = QString::fromStdString(file);
    std::optional<std::uint32_t> current;
    {
        QSettings settings(path, QSettings::IniFormat);
        auto read = readPolicy(settings, file);
        if (!read)
            return base::fail(read.error());
        current = *read;
    }
    if (current) {
        if (*current == 1 || *current == 3)
            return SasPolicyRestore([] {});
        return base::fail("software SAS is denied by system policy");
    }

    const std::string folder = std::filesystem::path(file).parent_path().string();
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    if (made)
        return base::fail(base::Error::fileOperation("create", folder, made.value()));
    {
        QSettings settings(path, QSettings::IniFormat);
        settings.setValue(kSasPolicyKey, 1);
        settings.sync();
        if (auto st = settingsStatus(settings, file); !st)
            return base::fail(st.error());
    }
    return SasPolicyRestore([path, file] {
        QSettings settings(path, QSettings::IniFormat);
        auto read = readPolicy(settings, file);
        // Someone set it meanwhile: theirs stays.
        if (!read || *read != std::optional<std::uint32_t>(1))
            return;
        settings.remove(kSasPolicyKey);
        settings.sync();
    });
}

base::Status injectConsoleSAS(std::int64_t session, const SasContext &context)
{
    if (!context.process || !context.process->isSystem() || context.process->currentSession() != 0
        || session == 0 || session == kNoSession)
        return base::fail("invalid SAS service context");
    if (auto available = context.injector->available(); !available)
        return available;
    auto restore = softwareSASPolicy(context.policyFile);
    if (!restore)
        return base::fail(restore.error());
    base::Status sent;
    if (context.activeSession && context.activeSession() == session)
        sent = context.injector->send(session);
    else
        sent = base::fail("SAS target is no longer the active console");
    (*restore)();
    return sent;
}

} // namespace winagent
