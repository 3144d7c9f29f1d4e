#pragma once

// Files on the desktop's clipboard, as a list of full paths. The Linux backend speaks the X11
// clipboard's "text/uri-list" with file: URIs where a display is reachable and reports
// "clipboard unavailable" otherwise; it never claims a success it did not have.
//
// The change counter moves whenever the clipboard gets new content, so a reader can tell that
// nothing changed without fetching the list. Calls may block briefly on the display server;
// call from one thread at a time.

#include "internal/base/result.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class FileClipboard
{
public:
    virtual ~FileClipboard() = default;
    // Whether a clipboard can be reached at all.
    virtual bool available() = 0;
    // The change counter; 0 when unknown.
    virtual std::uint32_t sequenceNumber() = 0;
    // The files on the clipboard (empty when it holds no file list). Errors: "clipboard
    // unavailable", "clipboard busy", "invalid clipboard", "clipboard too large".
    virtual base::Result<std::vector<std::string>> readFiles() = 0;
    // Puts the files on the clipboard, replacing what it held. Errors: "clipboard unavailable",
    // "clipboard busy", "clipboard set failed".
    virtual base::Status writeFiles(const std::vector<std::string> &paths) = 0;
};

FileClipboard &SystemFileClipboard();

// The file paths of "text/uri-list" text: file: URIs of this computer only (no host or
// "localhost"), percent-decoded; comment lines skipped. Error "invalid clipboard".
base::Result<std::vector<std::string>> ParseUriList(std::string_view text);

// Testing: a second, independent instance of the system clipboard, as another program would
// be. Never destroyed (its serving thread may outlive the test).
FileClipboard *NewX11FileClipboardForTesting();

// In-memory clipboard for tests; every write (and setFiles) moves the counter.
class FakeFileClipboard : public FileClipboard
{
public:
    bool available() override { return m_available; }
    std::uint32_t sequenceNumber() override { return m_sequence; }
    base::Result<std::vector<std::string>> readFiles() override
    {
        if (!m_readError.empty())
            return base::fail(m_readError);
        return m_files;
    }
    base::Status writeFiles(const std::vector<std::string> &paths) override
    {
        if (!m_writeError.empty())
            return base::fail(m_writeError);
        setFiles(paths);
        return {};
    }

    void setFiles(std::vector<std::string> files)
    {
        m_files = std::move(files);
        ++m_sequence;
    }
    const std::vector<std::string> &files() const { return m_files; }
    void setAvailable(bool available) { m_available = available; }
    void setReadError(std::string text) { m_readError = std::move(text); }
    void setWriteError(std::string text) { m_writeError = std::move(text); }

private:
    bool m_available = true;
    std::uint32_t m_sequence = 1;
    std::vector<std::string> m_files;
    std::string m_readError;
    std::string m_writeError;
};

} // namespace platform
