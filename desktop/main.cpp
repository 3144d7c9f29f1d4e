// HalcyraRemote: the desktop application. Everything it does lives in its libraries.

#include "desktop/app/program.h"

int main(int argc, char **argv)
{
    desktop::Program program;
    return program.Main(argc, argv);
}
