/*
 * Points the sanitizer logs of later started programs into a private folder and turns each report
 * found there into a test failure.
 */
#include "tests/support/sanitizer_reports.h"

#include "tests/support/child_process.h"
#include "tests/support/read_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace testsupport {

ChildSanitizerReports::ChildSanitizerReports()
{
    // A negative exit code stands for a build without sanitizers: no variable is set and the
    // folder stays empty.
    if (kSanitizerExitCode < 0)
        return;
    // Each program appends its process id to the path.
    const std::string path = m_folder.path() + "/report";
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char *options = std::getenv(name);
        // Existing options are kept, with log_path appended after them.
        m_env.set(name, std::string(options ? options : "") + ":log_path=" + path);
    }
}

ChildSanitizerReports::~ChildSanitizerReports()
{
    std::error_code ec;
    // Each non-empty file is one failure.
    for (const auto &entry : std::filesystem::directory_iterator(m_folder.path(), ec)) {
        const std::string report = ReadWholeFile(entry.path());
        if (!report.empty())
            ADD_FAILURE() << "sanitizer report of a program the test started:\n" << report;
    }
}

} // namespace testsupport
