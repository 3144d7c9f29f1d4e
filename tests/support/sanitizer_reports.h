#pragma once

// For programs whose standard error nobody reads (the core the application starts, and what the
// core starts): while an object lives, the sanitizer reports of every program started meanwhile
// go to files in a folder of its own, and its destructor fails the running test with each report
// found there. Options are read when a program starts, so the test program itself is not
// affected. Without sanitizers it does nothing.

#include "internal/platform/test_env.h"
#include "tests/support/private_env.h"

namespace testsupport {

class ChildSanitizerReports
{
public:
    ChildSanitizerReports();
    ~ChildSanitizerReports();
    ChildSanitizerReports(const ChildSanitizerReports &) = delete;
    ChildSanitizerReports &operator=(const ChildSanitizerReports &) = delete;

private:
    TempFolder m_folder {"halcyra-sanitizer-"};
    platform::ScopedEnv m_env;
};

} // namespace testsupport
