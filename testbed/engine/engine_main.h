#pragma once

// The common body of the engine programs: standard output kept for frames only (anything else
// written to it goes to standard error), the framed standard input read on its own thread, and
// the process ended by the end of its input, SIGTERM or SIGINT, or by the engine itself.

#include "testbed/engine/engine_io.h"

#include "internal/base/json.h"
#include "internal/base/result.h"

#include <functional>
#include <memory>

namespace testbed {

using EngineFactory = std::function<base::Result<std::unique_ptr<Engine>>(EngineIo io)>;

// Returns the process's exit code: 0 when the input ended in order or the engine finished, 1 on
// a broken input frame or a failure, 2 when the engine could not be made (bad settings), or the
// code the engine chose.
int RunEngine(int argc, char **argv, const char *name, const EngineFactory &make);

} // namespace testbed
