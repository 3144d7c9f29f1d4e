#pragma once

// Where per-server, per-account memories are filed: each scope is a hash of the server origin,
// the account and the purpose, so signing in as someone else never shows another's state.

#include <QString>

namespace desktop {

class ComputerGroupStore
{
public:
    // Lower-case hexadecimal SHA-256 of origin (without a trailing "/"), "\n", account ID,
    // "\n", purpose.
    static QString ScopeFor(
        const QString &origin, const QString &accountId, const QString &purpose);
};

} // namespace desktop
