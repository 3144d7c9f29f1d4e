#pragma once

// The user's well-known folders (Downloads, Documents, Pictures, Desktop) as the desktop names
// them in the user's "user-dirs.dirs"; where it names none, the word under the profile folder.

#include <optional>
#include <string>
#include <string_view>

namespace sessionfiles {

// The folder path of one known folder of the user whose profile and configuration folders are
// given. Read with the calling thread's identity, so under a session's run it is the console
// user's file that counts.
std::string specialLocation(
    const std::string &profile, const std::string &configHome, std::string_view word);

// The value of a key such as XDG_DOWNLOAD_DIR in user-dirs.dirs text: "$HOME/..." is resolved
// against home, absolute paths stay, anything else (and the home folder itself, which means
// "not set") is nullopt.
std::optional<std::string> userDirFromConfig(
    std::string_view text, std::string_view key, const std::string &home);

} // namespace sessionfiles
