// main() of the desktop's tests on a real X server: a private Xvfb of the program's own and the
// xcb platform, so that windows are real X windows and the platform's own event loops (a drag's)
// run. Without Xvfb the application is offscreen and each test fails in CI or skips elsewhere
// (XvfbTest); a listing of the tests needs no X server.

#include "desktop/test_support.h"
#include "internal/platform/x11_test_support.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <memory>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    std::unique_ptr<platform::PrivateXServer> display;
    if (!GTEST_FLAG_GET(list_tests))
        display = desktop::testing::StartAppDisplay("1600x1000x24");
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    int code = 0;
    {
        QApplication app(argc, argv);
        code = RUN_ALL_TESTS();
    }
    return code;
}
