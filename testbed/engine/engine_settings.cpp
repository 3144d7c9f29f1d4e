/*
 * Turns environment variable text into the settings an engine under test applies: a comma list of
 * fault switches and an optional "<width>x<height>@<fps>" video spec. HostSettingsFrom and
 * ClientSettingsFrom each read their own variables through an EnvLookup, so a test can pass a
 * map-backed lambda while ProcessEnvironment reads the real process environment. Each parser
 * returns a base::Result. A settings builder stops at the first variable that fails and wraps its
 * error with that variable's name.
 */
#include "testbed/engine/engine_settings.h"

#include <charconv>
#include <cstdlib>

namespace testbed {
namespace {

std::string_view trim(std::string_view text)
{
    // Only spaces and tabs are stripped, so " a b\t" becomes "a b"; an empty or all-blank input
    // gives an empty view.
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::optional<int> number(std::string_view text)
{
    int value = 0;
    // from_chars accepts a leading minus sign but no plus sign or leading spaces, so " 320" fails
    // here.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check rejects trailing text such as "10fps", because parsing stops before the end of
    // the view.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

} // namespace

base::Result<Faults> ParseFaults(std::string_view list)
{
    Faults faults;
    while (!list.empty()) {
        // When no comma remains, substr(0, npos) takes the rest of the list and the list is then
        // emptied, which ends the loop.
        const auto comma = list.find(',');
        const std::string_view name = trim(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        // Empty entries, such as those from ",," or blanks between commas, are skipped rather than
        // rejected.
        if (name.empty())
            continue;
        // Names must match exactly, case included, after trimming; a repeated name just sets its
        // flag again.
        if (name == "no-auth")
            faults.noAuth = true;
        else if (name == "exit-early")
            faults.exitEarly = true;
        else if (name == "error-event")
            faults.errorEvent = true;
        else if (name == "flood")
            faults.flood = true;
        else if (name == "wrong-access-code")
            faults.wrongAccessCode = true;
        else if (name == "silent-hello")
            faults.silentHello = true;
        else if (name == "closed-input")
            faults.closedInput = true;
        else if (name == "lingering-output")
            faults.lingeringOutput = true;
        else
            return base::fail("unknown fault " + std::string(name));
    }
    return faults;
}

base::Result<VideoSettings> ParseVideo(std::string_view sizeAndRate)
{
    const auto x = sizeAndRate.find('x');
    const auto at = sizeAndRate.find('@');
    // x and @ are the first occurrences of each character, so "320@10x240" fails here because '@'
    // comes before 'x'.
    if (x == std::string_view::npos || at == std::string_view::npos || at < x)
        return base::fail("video: expected <width>x<height>@<fps>");
    const auto width = number(sizeAndRate.substr(0, x));
    // Example "64x48@5": x is 2 and at is 5, so the height is substr(3, 2), which is "48".
    const auto height = number(sizeAndRate.substr(x + 1, at - x - 1));
    const auto fps = number(sizeAndRate.substr(at + 1));
    if (!width || !height || !fps)
        return base::fail("video: expected <width>x<height>@<fps>");
    // Negative numbers parse, so the lower bounds matter; the odd check rejects a width of 321.
    if (*width < 2 || *width > 640 || *width % 2 || *height < 2 || *height > 480 || *height % 2
        || *fps < 1 || *fps > 60) {
        return base::fail("video: size or rate out of range");
    }
    return VideoSettings {*width, *height, *fps};
}

EnvLookup ProcessEnvironment()
{
    // The value is copied into a std::string at lookup time. An unset variable gives nullopt,
    // while a variable that is set but empty gives "".
    return [](const char *name) -> std::optional<std::string> {
        if (const char *value = std::getenv(name))
            return std::string(value);
        return std::nullopt;
    };
}

base::Result<HostSettings> HostSettingsFrom(const EnvLookup &env)
{
    HostSettings settings;
    // A missing fault variable is parsed as "", which leaves every switch off.
    if (auto faults = ParseFaults(env("BRISKO_HOST_FAULT").value_or("")); faults)
        settings.faults = *faults;
    else
        return base::fail(base::Error::wrap("BRISKO_HOST_FAULT", faults.error()));
    // An unset or empty video variable keeps the VideoSettings defaults. Only a non-empty value is
    // parsed, and a bad one fails the whole host settings.
    if (auto sizeAndRate = env("BRISKO_HOST_VIDEO"); sizeAndRate && !sizeAndRate->empty()) {
        auto video = ParseVideo(*sizeAndRate);
        if (!video)
            return base::fail(base::Error::wrap("BRISKO_HOST_VIDEO", video.error()));
        settings.video = *video;
    }
    // Unset log and clipboard variables become empty strings.
    settings.inputLog = env("BRISKO_HOST_INPUT_LOG").value_or("");
    settings.clipboard = env("BRISKO_HOST_CLIPBOARD").value_or("");
    return settings;
}

base::Result<ClientSettings> ClientSettingsFrom(const EnvLookup &env)
{
    ClientSettings settings;
    if (auto faults = ParseFaults(env("BRISKO_CLIENT_FAULT").value_or("")); faults)
        settings.faults = *faults;
    else
        return base::fail(base::Error::wrap("BRISKO_CLIENT_FAULT", faults.error()));
    return settings;
}

} // namespace testbed
