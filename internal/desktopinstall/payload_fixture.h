#pragma once

// A payload tree for tests: valid until a test changes it.

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/desktopinstall/payload.h"

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace desktopinstall::testing_support {

namespace fs = std::filesystem;

inline constexpr std::int64_t kMiB = 1024 * 1024;

inline std::string serviceScript(const PayloadFiles &files)
{
    std::string text = "#!/bin/sh\nwhile IFS= read -r line; do :; done <<'PINS'\n";
    for (std::string_view name : kPinnedEngineFiles) {
        text += "'" + std::string(name) + "'='"
            + base::Sha256Hex(files.at("engine/" + std::string(name))) + "'\n";
    }
    return text + "PINS\n";
}

// A payload tree written under a temporary folder: a valid one until a case changes it. The
// manifest lists every file of `files` plus `extraEntries` and is pinned after writing unless a
// case replaces the pin.
struct Payload
{
    QTemporaryDir dir;
    std::string root = dir.path().toStdString();
    PayloadFiles files;
    std::map<std::string, std::string> extraEntries; // path -> digest, no file written
    std::optional<std::string> manifestText;
    std::optional<std::string> script; // replaces the generated pins
    std::string pin;
    bool staged = false; // written as a staging folder (with desktop/manifest.json) instead

    Payload()
    {
        for (std::string_view path : kFixedPaths)
            files[std::string(path)] = "bytes of " + std::string(path);
        files["libqt-stand-in.so"] = "library";
        files["licenses/LICENSE-engine.txt"] = "license text";
    }

    std::string path(std::string_view relative) const { return root + "/" + std::string(relative); }

    void writeFile(std::string_view relative, std::string_view bytes) const
    {
        fs::create_directories(fs::path(path(relative)).parent_path());
        std::ofstream(path(relative), std::ios::binary | std::ios::trunc) << bytes;
    }

    void write()
    {
        files[std::string(kServiceScript)] = script ? *script : serviceScript(files);
        std::string manifest;
        if (manifestText) {
            manifest = *manifestText;
        } else {
            base::json::Value object = base::json::Value::object();
            for (const auto &[relative, bytes] : files)
                object[relative] = base::Sha256Hex(bytes);
            for (const auto &[relative, digest] : extraEntries)
                object[relative] = digest;
            manifest = base::json::Encode(object);
        }
        for (const auto &[relative, bytes] : files)
            writeFile(staged ? stagedPath(relative) : relative, bytes);
        writeFile(staged ? kStagedManifestPath : kManifestPath, manifest);
        if (staged)
            writeFile(kDesktopManifestPath, desktopManifest(files));
        pin = base::Sha256Hex(manifest);
    }
};

// A file of that many zero bytes without writing them.
inline void sparseFile(const std::string &path, std::int64_t size)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).close();
    fs::resize_file(path, static_cast<std::uintmax_t>(size));
}

} // namespace desktopinstall::testing_support
