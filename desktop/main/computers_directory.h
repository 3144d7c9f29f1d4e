#pragma once

// The computers directory's decisions that need no widget: the presence of a saved computer,
// the order and the filter of the list, the signature a cached row is rebuilt on, and the width
// modes of rows and tiles.
//
// Stateless; any thread (the order reads the current locale).

#include "internal/base/json.h"

#include <QString>

#include <string>
#include <vector>

namespace desktop::directory {

struct Presence
{
    bool online = false;
    bool paused = false;
    bool busy = false;
    // Online and not paused.
    bool Active() const { return online && !paused; }
};

// The presence record's "devices", "paused" and "busy" of one device; anything absent or not
// true reads false.
Presence PresenceOf(const base::json::Value &presence, const std::string &id);

// The saved computers (objects only) in the directory's order: active first, then by name
// under the current locale ignoring case (no name first), then by ID; stable.
std::vector<base::json::Value> Ordered(
    const base::json::Value &contacts, const base::json::Value &presence);

// Whether a computer matches the trimmed search text: its shown name under the locale
// ignoring case, or its ID exactly. An empty search matches everything.
bool Matches(const base::json::Value &contact, const QString &search);
// The state filter by the selected index: 1 active only, 2 inactive only, anything else all.
bool PassesFilter(int index, const Presence &presence);

// The text a cached control is rebuilt on: the contact, its presence, the role, its session
// window's connection and the metrics that do not change between polls.
std::string Signature(const base::json::Value &contact, const base::json::Value &presence,
    const std::string &role, const std::string &connection, const base::json::Value &metrics);

// A row's layout by its width: 2 from 1240, 1 from 680, else 0; the avatar shows from 820.
int RowMode(int width);
bool RowAvatarVisible(int width);

// A tile's size in a parent of that width (negative: no parent).
struct TileFit
{
    int width = 300;
    bool details = true;
    bool status = true;
    bool buttons = true;
    int previewMinimum = 155;
    int cardMinimum = 480;
};
TileFit FitTile(int parentWidth);

} // namespace desktop::directory
