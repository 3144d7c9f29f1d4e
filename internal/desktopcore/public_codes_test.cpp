// Every code the core means to show the application must be on the public list: a code that is
// not reaches it as "OPERATION_FAILED". The codes are read from the lists and the sources that
// emit them, so a code added to the core without a place on the list shows here.

#include "internal/clientdiag/public_codes.h"
#include "internal/desktopcore/errors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace desktopcore {
namespace {

namespace fs = std::filesystem;

TEST(CorePublicCodes, EveryPublicCodePassesSafeError)
{
    for (const std::string &code : clientdiag::PublicCodes()) {
        EXPECT_EQ(safeError(base::Error(code)), code);
        EXPECT_EQ(safeError(publicFailure(code, base::Error("cause"))), code);
    }
}

// Codes that a public failure carries although the list leaves them out: the application sees
// "OPERATION_FAILED" for them.
const std::set<std::string> kKnownNotPublic = {
    "INVALID_NATIVE_CLIENT", // a client path with another file name
};

// The fixed codes the core's packages wrap in publicFailure, with the file that does it.
std::map<std::string, std::string> publicFailureCodes()
{
    const std::regex call(R"(publicFailure\(\s*"([A-Z0-9_]+)\")");
    std::map<std::string, std::string> found;
    for (const char *package :
        {"internal/desktopcore", "internal/updater", "internal/ownerpanel"}) {
        for (const auto &entry : fs::directory_iterator(fs::path(HALCYRA_SOURCE_DIR) / package)) {
            const std::string name = entry.path().filename().string();
            if (entry.path().extension() != ".cpp" || name.ends_with("_test.cpp"))
                continue;
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            const std::string source = text.str();
            for (std::sregex_iterator it(source.begin(), source.end(), call), end; it != end; ++it)
                found.emplace((*it)[1].str(), std::string(package) + "/" + name);
        }
    }
    return found;
}

TEST(CorePublicCodes, PublicFailuresOfTheCoreCarryPublicCodes)
{
    const auto found = publicFailureCodes();
    // The scan sees the sources: a handful of codes at least.
    ASSERT_GE(found.size(), 5u);
    for (const auto &[code, file] : found) {
        if (kKnownNotPublic.contains(code))
            continue;
        EXPECT_TRUE(clientdiag::IsPublicCode(code)) << code << " in " << file;
    }
}

} // namespace
} // namespace desktopcore
