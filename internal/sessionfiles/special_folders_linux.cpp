/*
 * Finds the path of one of four known user folders. specialLocation maps the word to its XDG key,
 * reads at most 64 KiB of user-dirs.dirs from the configuration folder, and asks userDirFromConfig
 * for the key's last usable assignment. With no key, no configuration folder or no usable value,
 * it falls back to the word under the profile folder. The parser accepts only quoted values that
 * start with $HOME or a slash, lets a backslash escape the next character, and strips trailing
 * slashes.
 */
#include "internal/sessionfiles/special_folders_linux.h"

#include <fcntl.h>
#include <unistd.h>

namespace sessionfiles {
namespace {

constexpr std::size_t kMaxConfigBytes = 64 * 1024;

std::string_view trim(std::string_view s)
{
    // The trailing trim also drops '\r', so lines ending in CRLF parse the same as lines ending in
    // LF.
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// An unknown word gives an empty key, and specialLocation then skips the file.
std::string_view keyFor(std::string_view word)
{
    if (word == "Downloads")
        return "XDG_DOWNLOAD_DIR";
    if (word == "Documents")
        return "XDG_DOCUMENTS_DIR";
    if (word == "Pictures")
        return "XDG_PICTURES_DIR";
    if (word == "Desktop")
        return "XDG_DESKTOP_DIR";
    return {};
}

std::string readSmallFile(const std::string &path)
{
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO; a file that cannot be opened
    // reads as empty text, which yields no value.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return {};
    std::string text(kMaxConfigBytes, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        // A read error or end of file stops the loop, and whatever was read up to that point is
        // kept.
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    return text;
}

std::string joinHome(const std::string &home, std::string_view rest)
{
    // Keeps a root home from producing "//Downloads".
    if (home == "/")
        return "/" + std::string(rest);
    return home + "/" + std::string(rest);
}

} // namespace

std::optional<std::string> userDirFromConfig(
    std::string_view text, std::string_view key, const std::string &home)
{
    std::optional<std::string> found;
    std::size_t start = 0;
    // The test uses <= so that a last line without a newline is still parsed; start = end + 1 then
    // goes past the size and ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#')
            continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos || trim(line.substr(0, eq)) != key)
            continue;
        std::string_view value = trim(line.substr(eq + 1));
        if (value.size() < 2 || value.front() != '"' || value.back() != '"')
            continue;
        value = value.substr(1, value.size() - 2);
        std::string unescaped;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\\' && i + 1 < value.size())
                ++i;
            unescaped += value[i];
        }
        std::string path;
        // With home /home/u, "$HOME/Downloads" becomes /home/u/Downloads; a relative value such as
        // "Downloads" is skipped.
        if (unescaped.starts_with("$HOME/"))
            path = joinHome(home, std::string_view(unescaped).substr(6));
        else if (unescaped == "$HOME")
            path = home;
        else if (unescaped.starts_with("/"))
            path = unescaped;
        else
            continue;
        // "/" is kept, while "$HOME/" becomes home + "/" and then home, which is treated as not
        // set.
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        // The last assignment wins, as when the shell reads the file.
        found = path == home ? std::nullopt : std::optional<std::string>(path);
    }
    return found;
}

std::string specialLocation(
    const std::string &profile, const std::string &configHome, std::string_view word)
{
    const std::string_view key = keyFor(word);
    if (!key.empty() && !configHome.empty()) {
        const std::string text = readSmallFile(configHome + "/user-dirs.dirs");
        if (auto path = userDirFromConfig(text, key, profile))
            return *path;
    }
    return joinHome(profile, word);
}

} // namespace sessionfiles
