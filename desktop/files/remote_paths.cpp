/*
 * Remote path arithmetic on "/"-joined paths relative to a location root, with "." for the root.
 * ValidName rejects names that either a Unix or a Windows host would refuse, using
 * forbiddenCharacter and reservedDevice. The move-target helpers build the destination of a rename
 * or move for each side from the answer the user typed.
 */
#include "desktop/files/remote_paths.h"

#include <QDir>

namespace desktop::files {

namespace {

// Removes every trailing "/", so "a//" gives "a" and "/" gives "".
QString withoutTrailingSlashes(QString text)
{
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

bool forbiddenCharacter(QChar c)
{
    // Besides the separators, what Windows refuses in a name: the host may be either.
    static const QString kForbidden = QStringLiteral("/\\:<>\"|?*");
    // This refuses C0 controls below 0x20, DEL, and the C1 range 0x80 to 0x9f, as well as the
    // separators and Windows' reserved punctuation.
    return c.unicode() < 0x20 || c.unicode() == 0x7f || (c.unicode() >= 0x80 && c.unicode() < 0xa0)
        || kForbidden.contains(c);
}

bool reservedDevice(const QString &name)
{
    // section takes the text before the first dot, in upper case. For example, "com1.txt" gives
    // "COM1", which is reserved, while "COM0" and "CONSOLE" are not.
    const QString stem = name.section(QLatin1Char('.'), 0, 0).toUpper();
    if (stem == QLatin1String("CON") || stem == QLatin1String("NUL") || stem == QLatin1String("PRN")
        || stem == QLatin1String("AUX"))
        return true;
    return stem.size() == 4
        && (stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT")))
        && stem[3] >= QLatin1Char('1') && stem[3] <= QLatin1Char('9');
}

} // namespace

QString RemotePath(const QString &box, const QString &name)
{
    // No slash is added for an empty box or ".", so a name in the root stays bare.
    if (box.isEmpty() || box == QLatin1String("."))
        return name;
    return box + QLatin1Char('/') + name;
}

QString ParentRemote(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    // For example, "a/b/c" gives "a/b", and "c" or "." gives ".".
    if (path == QLatin1String(".") || slash < 0)
        return QStringLiteral(".");
    return path.left(slash);
}

QString RemoteJoin(const QString &folder, const QString &relative)
{
    if (folder == QLatin1String("."))
        return relative;
    return withoutTrailingSlashes(folder) + QLatin1Char('/') + relative;
}

QString RemoteFolderOf(const QString &remoteBase, const QString &folderPart)
{
    QString folder = remoteBase;
    // For example, base "x/" with part "y" gives "x/y", and base "." with part "y" gives "y". An
    // empty part keeps the base, and an empty result becomes ".".
    if (!folderPart.isEmpty())
        folder = remoteBase == QLatin1String(".")
            ? folderPart
            : withoutTrailingSlashes(remoteBase) + QLatin1Char('/') + folderPart;
    folder = withoutTrailingSlashes(folder);
    return folder.isEmpty() ? QStringLiteral(".") : folder;
}

bool ValidName(const QString &name)
{
    if (name.isEmpty() || name.size() > 255 || name == QLatin1String(".")
        || name == QLatin1String(".."))
        return false;
    for (QChar c : name) {
        if (forbiddenCharacter(c))
            return false;
    }
    // A trailing space or dot is refused even though the name is otherwise valid.
    if (name.endsWith(QLatin1Char(' ')) || name.endsWith(QLatin1Char('.')))
        return false;
    return !reservedDevice(name);
}

QString LocalJoin(const QString &folder, const QString &name)
{
    if (folder.isEmpty())
        return name;
    // A folder already ending in "/", such as "/", gets no second separator.
    if (folder.endsWith(QLatin1Char('/')))
        return folder + name;
    return folder + QLatin1Char('/') + name;
}

QString RemoteMoveTarget(
    const QString &box, const QString &answer, const QString &name, bool rename)
{
    if (rename)
        return RemotePath(box, answer);
    // A move to "." puts the entry in the root under its own name.
    if (answer == QLatin1String("."))
        return name;
    return withoutTrailingSlashes(answer) + QLatin1Char('/') + name;
}

QString LocalMoveTarget(
    const QString &folder, const QString &answer, const QString &name, bool rename)
{
    if (rename)
        return LocalJoin(folder, answer);
    // A relative answer is resolved against the current folder, so "../x" moves the entry into the
    // folder x beside it.
    const QString target
        = QDir::isAbsolutePath(answer) ? answer : QDir(folder).absoluteFilePath(answer);
    return LocalJoin(target, name);
}

} // namespace desktop::files
