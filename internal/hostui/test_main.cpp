// main() of the overlay's tests: a private X server of their own (when Xvfb is installed) and the
// application object the core would make for it, so the windows are real X11 windows.

#include "internal/hostui/hostui.h"
#include "internal/platform/x11_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

int main(int argc, char **argv)
{
    ::testing::InitGoogleMock(&argc, argv);
    std::unique_ptr<platform::PrivateXServer> server;
    if (platform::PrivateXServer::available())
        server = std::make_unique<platform::PrivateXServer>("1024x768x24");
    int code = 0;
    {
        auto app = hostui::MakeApplication(argc, argv);
        code = RUN_ALL_TESTS();
    }
    return code;
}
