#include "internal/platform/file_clipboard.h"

namespace platform {
namespace {

class UnavailableClipboard final : public FileClipboard
{
public:
    bool available() override { return false; }
    std::uint32_t sequenceNumber() override { return 0; }
    base::Result<std::vector<std::string>> readFiles() override
    {
        return base::fail("clipboard unavailable");
    }
    base::Status writeFiles(const std::vector<std::string> &) override
    {
        return base::fail("clipboard unavailable");
    }
};

} // namespace

FileClipboard &SystemFileClipboard()
{
    static UnavailableClipboard clipboard;
    return clipboard;
}

} // namespace platform
