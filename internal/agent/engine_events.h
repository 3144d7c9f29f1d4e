#pragma once

// The events a native host engine writes on its standard output, as the engine's reader acts
// on them. Every type but those below is ignored.

#include "internal/base/json.h"
#include "internal/base/native_frame.h"
#include "internal/base/result.h"

#include <string>

namespace agent {

struct EngineEvent
{
    enum class Kind {
        Ignored,
        Failed, // "error" or "policyError": the engine ends
        Connected, // a controller is connected
        PeerText, // a text from the controller's data channel
    };
    Kind kind = Kind::Ignored;
    // Failed: "native <type> <code>", the code left out unless it is 1 to 64 capital letters
    // and underscores. PeerText: the text.
    std::string text;
};

// A body that is not one JSON object (the literal null aside) is an error: the reader stops.
// Keys are matched without regard to ASCII case; a repeated key (in any case) keeps its later
// value.
base::Result<EngineEvent> DecodeEngineEvent(
    base::json::Document &doc, const base::NativeBody &body);

} // namespace agent
