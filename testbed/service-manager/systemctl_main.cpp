// systemctl for the testbed: the verbs the agent's setup script uses, spoken to the testbed's
// service manager at HALCYRA_TEST_SERVICE_MANAGER.
//
//   systemctl daemon-reload | start <unit> | stop <unit> | enable <unit> | disable <unit>
//           | is-active <unit>
//
// Exit status 0 on success, 1 when the manager refused or failed, 3 for is-active of a unit
// that is not running, 2 for a command line it does not know.

#include "internal/platform/service_manager.h"

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char **argv)
{
    const char *socket = std::getenv("HALCYRA_TEST_SERVICE_MANAGER");
    if (!socket || !*socket) {
        std::cerr << "systemctl (testbed): HALCYRA_TEST_SERVICE_MANAGER is not set\n";
        return 1;
    }
    const std::string verb = argc >= 2 ? argv[1] : "";
    if (verb == "daemon-reload" && argc == 2)
        return 0; // the testbed's manager reads unit files when it starts them
    if (argc != 3) {
        std::cerr << "usage: systemctl daemon-reload|start|stop|enable|disable|is-active <unit>\n";
        return 2;
    }
    const std::string unit = argv[2];
    auto manager = platform::TestbedServiceManager(socket);
    base::Status done;
    if (verb == "start") {
        done = manager->start(unit);
    } else if (verb == "stop") {
        done = manager->stop(unit);
    } else if (verb == "enable" || verb == "disable") {
        done = manager->setStartType(unit,
            verb == "enable" ? platform::StartType::Automatic : platform::StartType::OnDemand);
    } else if (verb == "is-active") {
        auto status = manager->status(unit);
        if (!status) {
            std::cerr << status.error().describe() << '\n';
            return 3;
        }
        std::cout << (status->running ? "active\n" : "inactive\n");
        return status->running ? 0 : 3;
    } else {
        std::cerr << "systemctl (testbed): unknown verb " << verb << '\n';
        return 2;
    }
    if (!done) {
        std::cerr << "systemctl (testbed): " << verb << " " << unit << ": "
                  << done.error().describe() << '\n';
        return 1;
    }
    return 0;
}
