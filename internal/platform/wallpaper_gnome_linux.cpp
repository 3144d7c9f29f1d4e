/*
 * Reads and writes the GNOME background's picture-options key by running gsettings directly and
 * waiting for it, with a 2 s limit on starting and another on finishing. run turns a failed start,
 * a timeout or a non-zero exit into an error. placement strips the quotes from the printed value,
 * and setPlacement quotes a checked value.
 */
#include "internal/platform/wallpaper.h"

#include <QProcess>
#include <QStringList>

namespace platform {
namespace {

constexpr char kTool[] = "/usr/bin/gsettings";
constexpr int kLimitMs = 2000;

base::Result<std::string> run(const QStringList &arguments)
{
    QProcess process;
    process.setProgram(QString::fromLatin1(kTool));
    process.setArguments(arguments);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(kLimitMs))
        return base::fail("desktop wallpaper unavailable: " + process.errorString().toStdString());
    if (!process.waitForFinished(kLimitMs)) {
        // The process is killed and waited for again so that it has ended before QProcess is
        // destroyed.
        process.kill();
        process.waitForFinished(kLimitMs);
        return base::fail("desktop wallpaper unavailable: gsettings timed out");
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        // At most 200 bytes of the tool's message go into the error.
        const QByteArray reason = process.readAllStandardError().trimmed().left(200);
        return base::fail("desktop wallpaper unavailable: " + reason.toStdString());
    }
    return process.readAllStandardOutput().trimmed().toStdString();
}

class Gnome : public Wallpaper
{
public:
    base::Result<std::string> placement() override
    {
        auto out = run({QStringLiteral("get"), QStringLiteral("org.gnome.desktop.background"),
            QStringLiteral("picture-options")});
        if (!out)
            return out;
        // gsettings prints the enumeration value as a quoted string: 'zoom'.
        std::string value = *out;
        // Example: the output 'zoom' becomes zoom; a value without quotes at both ends is returned
        // unchanged.
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
            value = value.substr(1, value.size() - 2);
        return value;
    }

    base::Status setPlacement(std::string_view placement) override
    {
        // Any character outside a to z refuses the value before gsettings runs, so no quote can
        // break out of the quoted string; "zoom' ; 'none", for example, is refused.
        for (char c : placement)
            if (!(c >= 'a' && c <= 'z'))
                return base::fail("desktop wallpaper unavailable: invalid placement");
        auto out = run({QStringLiteral("set"), QStringLiteral("org.gnome.desktop.background"),
            QStringLiteral("picture-options"),
            QStringLiteral("'%1'").arg(
                QString::fromLatin1(placement.data(), static_cast<qsizetype>(placement.size())))});
        if (!out)
            return base::fail(out.error());
        return {};
    }
};

} // namespace

std::shared_ptr<Wallpaper> GnomeWallpaper()
{
    // Each call makes a new instance, which keeps no state.
    return std::make_shared<Gnome>();
}

} // namespace platform
