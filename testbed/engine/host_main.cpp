// brisko_host: the testbed's host engine. Its command line (--config-dir, --log-dir,
// --log-file, --disable-logging, --log-level) is accepted and not used.

#include "testbed/engine/engine_main.h"
#include "testbed/engine/engine_settings.h"
#include "testbed/engine/host_engine.h"

int main(int argc, char **argv)
{
    return testbed::RunEngine(argc, argv, "brisko_host",
        [](testbed::EngineIo io) -> base::Result<std::unique_ptr<testbed::Engine>> {
            auto settings = testbed::HostSettingsFrom(testbed::ProcessEnvironment());
            if (!settings)
                return base::fail(settings.error());
            return std::make_unique<testbed::HostEngine>(std::move(*settings), std::move(io));
        });
}
