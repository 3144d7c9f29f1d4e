// The controller activity protocol ("tn-controller-v1"): a controller says its user is working,
// and the session group makes it the active controller whose label the owner sees. No answer.

#include "internal/agent/engine.h"
#include "internal/agent/peer_text.h"

namespace agent {

namespace {

constexpr std::string_view kControllerProtocol = "tn-controller-v1";
// Longer texts are not read at all.
constexpr std::size_t kControllerTextLimit = 512;

} // namespace

bool Engine::receiveController(const PeerText &text)
{
    if (text.size() > kControllerTextLimit)
        return false;
    // Read leniently: other keys are ignored, keys match without regard to case.
    thread_local base::json::Document doc;
    if (!doc.parse(text.bytes()))
        return false;
    std::string protocol;
    std::string type;
    base::json::RecordReader reader;
    reader.field("protocol", protocol).field("type", type);
    if (!reader.read(doc.root()) || protocol != kControllerProtocol)
        return false;
    if (type == "activity") {
        if (auto joined = group())
            joined->controllerActivity(*this);
    }
    return true;
}

} // namespace agent
