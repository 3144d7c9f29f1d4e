/*
 * Table-driven checks of the name and path helpers. They cover which file names ValidName accepts,
 * how remote paths are joined, trimmed and split, where a rename or a move lands on each side, and
 * which status line GuardStatus gives each kind of failure. Every row carries its expected result,
 * and a failing row prints its input.
 */
#include "desktop/files/guard_text.h"
#include "desktop/files/remote_paths.h"
#include "desktop/shell/ui_text.h"

#include <gtest/gtest.h>

namespace desktop::files {
namespace {

// Reserved device names are refused with or without an extension and in any letter case, but only
// the exact names; COM0, COM10, NULL and CONSOLE pass. A trailing dot or space, a colon, either
// slash, a tab, NUL, the empty name, "." and ".." all fail. A leading dot, inner dots and
// non-ASCII letters pass. The length limit falls between 255 and 256 characters.
TEST(ValidNameTest, DeviceNamesSeparatorsAndTrailingCharacters)
{
    // One row: a name and whether ValidName must accept it.
    struct Case
    {
        QString name;
        bool valid;
    };
    const Case cases[] = {
        {QStringLiteral("CON"), false},
        {QStringLiteral("con.txt"), false},
        {QStringLiteral("LPT1"), false},
        {QStringLiteral("com9.log"), false},
        {QStringLiteral("aux"), false},
        {QStringLiteral("COM0"), true},
        {QStringLiteral("COM10"), true},
        {QStringLiteral("NULL"), true},
        {QStringLiteral("CONSOLE"), true},
        {QStringLiteral("name."), false},
        {QStringLiteral("name "), false},
        {QStringLiteral("a:b"), false},
        {QStringLiteral("a/b"), false},
        {QStringLiteral("a\\b"), false},
        {QStringLiteral("a\tb"), false},
        {QString(QChar(0)), false},
        {QStringLiteral(""), false},
        {QStringLiteral("."), false},
        {QStringLiteral(".."), false},
        {QStringLiteral(".hidden"), true},
        {QStringLiteral("a.b.c"), true},
        {QStringLiteral("zażółć"), true},
        {QString(255, QLatin1Char('x')), true},
        {QString(256, QLatin1Char('x')), false},
    };
    // The name is streamed with the expectation, so a failing row names its input.
    for (const Case &c : cases)
        EXPECT_EQ(ValidName(c.name), c.valid) << c.name.toStdString();
}

// A folder of "." or an empty folder adds nothing before the name, and the parent of the root or
// of a single name is ".". RemoteJoin drops repeated trailing slashes of its base, so "a//" plus
// "x" is "a/x". RemoteFolderOf with no folder part gives the base with its trailing slashes
// trimmed, so "base//" becomes "base".
TEST(RemotePathsTest, JoinsAndParents)
{
    EXPECT_EQ(RemotePath(QStringLiteral("."), QStringLiteral("x")), QStringLiteral("x"));
    EXPECT_EQ(RemotePath(QString(), QStringLiteral("x")), QStringLiteral("x"));
    EXPECT_EQ(RemotePath(QStringLiteral("a/b"), QStringLiteral("x")), QStringLiteral("a/b/x"));
    EXPECT_EQ(ParentRemote(QStringLiteral(".")), QStringLiteral("."));
    EXPECT_EQ(ParentRemote(QStringLiteral("a")), QStringLiteral("."));
    EXPECT_EQ(ParentRemote(QStringLiteral("a/b/c")), QStringLiteral("a/b"));
    EXPECT_EQ(RemoteJoin(QStringLiteral("a//"), QStringLiteral("x")), QStringLiteral("a/x"));
    EXPECT_EQ(RemoteJoin(QStringLiteral("."), QStringLiteral("x/y")), QStringLiteral("x/y"));
    EXPECT_EQ(RemoteFolderOf(QStringLiteral("."), QString()), QStringLiteral("."));
    EXPECT_EQ(RemoteFolderOf(QStringLiteral("."), QStringLiteral("A/B")), QStringLiteral("A/B"));
    EXPECT_EQ(
        RemoteFolderOf(QStringLiteral("base/"), QStringLiteral("A")), QStringLiteral("base/A"));
    EXPECT_EQ(RemoteFolderOf(QStringLiteral("base//"), QString()), QStringLiteral("base"));
}

// With the rename flag set, the new name replaces the item's name in its own folder: "a" plus
// "new" is "a/new". Without the flag, the item keeps its name "x" and goes into the destination. A
// remote destination is taken from the root, not from the item's folder, so "." gives "x" and
// "b/c//" gives "b/c/x". Locally, a relative destination is taken under the current folder, while
// an absolute one such as "/tmp" stands alone.
TEST(MoveTargetTest, RenameStaysMoveKeepsTheName)
{
    EXPECT_EQ(
        RemoteMoveTarget(QStringLiteral("a"), QStringLiteral("new"), QStringLiteral("x"), true),
        QStringLiteral("a/new"));
    EXPECT_EQ(
        RemoteMoveTarget(QStringLiteral("a"), QStringLiteral("."), QStringLiteral("x"), false),
        QStringLiteral("x"));
    EXPECT_EQ(
        RemoteMoveTarget(QStringLiteral("a"), QStringLiteral("b/c//"), QStringLiteral("x"), false),
        QStringLiteral("b/c/x"));
    EXPECT_EQ(
        LocalMoveTarget(QStringLiteral("/h/u"), QStringLiteral("n"), QStringLiteral("x"), true),
        QStringLiteral("/h/u/n"));
    EXPECT_EQ(
        LocalMoveTarget(QStringLiteral("/h/u"), QStringLiteral("sub"), QStringLiteral("x"), false),
        QStringLiteral("/h/u/sub/x"));
    EXPECT_EQ(
        LocalMoveTarget(QStringLiteral("/h/u"), QStringLiteral("/tmp"), QStringLiteral("x"), false),
        QStringLiteral("/tmp/x"));
}

// Canceled, EXISTS and timeout failures map to fixed texts looked up through UiText. Any other IO
// code is appended to a generic prefix: a 99-character code still is, but a 100-character one is
// replaced by a hint. A system failure appends the system's text for its error number. Json and
// Other failures give no status line at all.
TEST(GuardStatusTest, StatusLineByFailure)
{
    struct Case
    {
        Failure failure;
        std::optional<QString> status;
    };
    // One character past the 99 that are still shown as they are, so this row tests the cut-off.
    const std::string longText(100, 'x');
    const Case cases[] = {
        {CanceledFailure(), UiText::Get(QStringLiteral("Anulowano"))},
        {IoFailure("EXISTS"), UiText::Get(QStringLiteral("Plik o tej nazwie już istnieje."))},
        {Failure(FailureKind::Timeout, "late"),
            UiText::Get(QStringLiteral("Komputer nie odpowiedział."))},
        {IoFailure("NOT_FOUND"), QStringLiteral("Nie udało się wykonać operacji. NOT_FOUND")},
        {IoFailure(std::string(99, 'x')),
            QStringLiteral("Nie udało się wykonać operacji. ") + QString(99, QLatin1Char('x'))},
        {IoFailure(longText),
            QStringLiteral("Nie udało się wykonać operacji. ")
                + UiText::Get(QStringLiteral("Sprawdź dostęp."))},
        {SystemFailure(EACCES),
            QStringLiteral("Nie udało się wykonać operacji. Permission denied")},
        {Failure(FailureKind::Json, "bad"), std::nullopt},
        {Failure(FailureKind::Other, "fault"), std::nullopt},
    };
    // Compared as optionals, so a row expecting nullopt fails if any text is produced.
    for (const Case &c : cases)
        EXPECT_EQ(GuardStatus(c.failure), c.status) << c.failure.Message();
}

} // namespace
} // namespace desktop::files
