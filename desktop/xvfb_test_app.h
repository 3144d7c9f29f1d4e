#pragma once

// The fixture of the desktop's tests on a real X server (xvfb_test_app.cpp starts a private Xvfb
// for the whole program). Without one each test fails in CI, which installs Xvfb
// (scripts/install-deps), and is skipped elsewhere. A derived SetUp calls this one first and
// returns when it skipped or failed.

#include <gtest/gtest.h>

#include <QGuiApplication>

namespace desktop::testing {

class XvfbTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (QGuiApplication::platformName() == QLatin1String("xcb"))
            return;
        if (qEnvironmentVariable("CI") == QLatin1String("true"))
            FAIL() << "no X server: Xvfb is missing or did not start";
        GTEST_SKIP() << "no Xvfb on this machine: the tests on a real X server do not run";
    }
    bool stopped() const { return IsSkipped() || HasFatalFailure(); }
};

} // namespace desktop::testing
