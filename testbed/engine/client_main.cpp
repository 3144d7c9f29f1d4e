// brisko_client: the testbed's client engine. Its command line (--disable-logging,
// --log-file) is accepted and not used.

#include "testbed/engine/client_engine.h"
#include "testbed/engine/engine_main.h"
#include "testbed/engine/engine_settings.h"
#include "testbed/engine/video_frames.h"

int main(int argc, char **argv)
{
    return testbed::RunEngine(argc, argv, "brisko_client",
        [](testbed::EngineIo io) -> base::Result<std::unique_ptr<testbed::Engine>> {
            auto settings = testbed::ClientSettingsFrom(testbed::ProcessEnvironment());
            if (!settings)
                return base::fail(settings.error());
            // Sections of engines that were killed before they could remove them.
            testbed::RemoveStaleSections();
            return std::make_unique<testbed::ClientEngine>(std::move(*settings), std::move(io));
        });
}
