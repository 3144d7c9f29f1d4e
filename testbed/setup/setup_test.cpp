// The setup's service road: a release file (the setup followed by a zip of a payload) unpacks
// beside itself into a new private folder, runs the payload's installer there and ends with its
// code; a zip with a hostile name or kind runs nothing.

#include <minizip/zip.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One zip entry to write: writeZip shifts mode into the upper 16 bits of the external attributes,
// so 0100750 gives a regular file with permission bits 0750. The setup reads both the kind and the
// permissions back with the same shift.
struct Entry
{
    std::string name;
    std::string content;
    unsigned mode; // with the kind bits
};

// Reads the whole file as bytes, which lets runRelease join the setup program and the zip byte for
// byte.
std::string readText(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The entries as a zip made on a Unix system, modes in the upper half of the attributes.
void writeZip(const std::string &path, const std::vector<Entry> &entries)
{
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    for (const Entry &entry : entries) {
        zip_fileinfo info {};
        // These are Unix mode bits. Paired with the version-made-by value 3 << 8 further down,
        // they pass the setup's (version >> 8) == 3 check, so they are taken as Unix kind and
        // permission bits rather than defaulting to 0644.
        info.external_fa = static_cast<uLong>(entry.mode) << 16;
        ASSERT_EQ(zipOpenNewFileInZip4_64(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0,
                      nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                      Z_DEFAULT_STRATEGY, nullptr, 0, 3 << 8, 0, 0),
            ZIP_OK);
        // Folder entries carry no content, so the write call is skipped for them.
        if (!entry.content.empty()) {
            ASSERT_EQ(zipWriteInFileInZip(
                          zip, entry.content.data(), static_cast<unsigned>(entry.content.size())),
                ZIP_OK);
        }
        ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

class SetupServiceRoadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each test gets its own folder under /tmp. The setup creates its setup-XXXXXX folder
        // beside the release file kept here, so unpacked() sees only this test's folders.
        char pattern[] = "/tmp/setup-road-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
    }
    // Also removes any setup- folders the runs left behind.
    void TearDown() override { fs::remove_all(m_folder); }

    // The release file: the setup program and the zip of entries. Returns the exit status.
    int runRelease(const std::vector<Entry> &entries)
    {
        const std::string zip = m_folder + "/payload.zip";
        writeZip(zip, entries);
        // The release file lives in m_folder. The setup finds itself through /proc/self/exe and
        // unpacks into the folder holding that path.
        const std::string release = m_folder + "/Tovrin-Linux-amd64.deb";
        {
            std::ofstream out(release, std::ios::binary);
            // The program bytes come first and the zip follows, so the setup has to read its own
            // file as a zip that sits behind the executable part.
            out << readText(HALCYRA_TEST_SETUP_PROGRAM) << readText(zip);
        }
        fs::remove(zip);
        ::chmod(release.c_str(), 0500);
        const pid_t child = ::fork();
        if (child == 0) {
            const char *args[] = {release.c_str(), "--service-update", nullptr};
            ::execv(release.c_str(), const_cast<char *const *>(args));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child killed by a signal gives -1, which matches none of the codes these tests expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::vector<fs::path> unpacked() const
    {
        std::vector<fs::path> found;
        for (const auto &entry : fs::directory_iterator(m_folder)) {
            if (entry.path().filename().string().starts_with("setup-"))
                found.push_back(entry.path());
        }
        return found;
    }

    std::string m_folder;
};

// Writes its arguments and working directory to ran-with, then exits with 7. This shows both that
// the installer's code is passed through and that the installer ran inside the unpacked folder.
constexpr const char *kInstaller = "#!/bin/sh\n"
                                   "printf '%s\\n' \"$@\" > ran-with\n"
                                   "pwd >> ran-with\n"
                                   "exit 7\n";

TEST_F(SetupServiceRoadTest, UnpacksBesideItselfAndEndsWithTheInstallersCode)
{
    EXPECT_EQ(runRelease({{"agent/", "", 040755}, {"agent/halcyra-install", kInstaller, 0100750},
                  {"agent/data", "payload", 0100640}}),
        7);
    const auto folders = unpacked();
    ASSERT_EQ(folders.size(), 1u);
    struct stat st
    {
    };
    ASSERT_EQ(::stat(folders[0].c_str(), &st), 0);
    // The unpacked folder keeps mkdtemp's 0700, whatever the zip says.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((folders[0] / "agent/halcyra-install").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(::stat((folders[0] / "agent/data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(readText(folders[0] / "agent/data"), "payload");
    // The single argument comes first, then the line from pwd: the unpacked folder itself.
    EXPECT_EQ(readText(folders[0] / "ran-with"), "--service-update\n" + folders[0].string() + "\n");
}

TEST_F(SetupServiceRoadTest, HostileEntriesRunNothing)
{
    // The first three names fail safeName: a leading "..", an absolute path, and a ".." part after
    // a valid folder. The last entry has kind S_IFLNK in 0120777, which is neither folder nor
    // regular file. Every case makes unpackPayload fail, so the setup returns 5 before forking the
    // installer.
    const std::vector<std::vector<Entry>> cases = {
        {{"../escaped", "x", 0100644}},
        {{"/tmp/absolute", "x", 0100644}},
        {{"agent/", "", 040755}, {"agent/../../escaped", "x", 0100644}},
        {{"agent/", "", 040755}, {"agent/halcyra-install", "/etc/passwd", 0120777}},
    };
    for (const auto &entries : cases) {
        SCOPED_TRACE(entries.back().name);
        EXPECT_EQ(runRelease(entries), 5);
        for (const fs::path &folder : unpacked()) {
            EXPECT_FALSE(fs::exists(folder / "ran-with"));
            // mkdtemp creates the folder before unpacking begins, so a folder exists even when the
            // run fails. It is removed so the next case starts with none.
            fs::remove_all(folder);
        }
        EXPECT_FALSE(fs::exists(fs::path(m_folder).parent_path() / "escaped"));
    }
}

} // namespace
