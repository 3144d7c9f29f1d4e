// tovrin-service: the agent service and its maintenance modes.

#include "internal/winagent/service_main.h"

#include <QCoreApplication>

#include <iostream>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const std::vector<std::string> args(argv + 1, argv + argc);
    return winagent::RunService(args, std::cout, std::cerr);
}
