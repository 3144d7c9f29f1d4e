/*
 * Gives each test a fresh tree under the system's temporary folder, with HOME and XDG_CONFIG_HOME
 * pointed into it, and fake identity, user, volume and clipboard services whose console user has
 * the test process's effective uid and gid. session() creates the session lazily on the first
 * call, so a test can change the fakes or the tree before then; TearDown destroys the session
 * before it removes the tree. Helpers read, write, snapshot and list files, and EXPECT_CODE checks
 * a response's ok flag and its error code together.
 */
#pragma once

// A file session over a private temporary tree: a home folder, a configuration folder and an
// "outside" folder beside them that no request may reach.

#include "internal/platform/console_user_fake.h"
#include "internal/platform/file_clipboard.h"
#include "internal/platform/identity_fake.h"
#include "internal/platform/test_env.h"
#include "internal/platform/volumes.h"
#include "internal/sessionfiles/session.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

namespace sessionfiles::testing {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const fs::path &path, std::string_view content)
{
    // trunc replaces any existing content.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Data deflated without a zlib header, as a ZIP entry stores it, at the given level.
inline std::string rawDeflate(std::string_view data, int level)
{
    z_stream z {};
    // Negative window bits select raw deflate, with no zlib header and no checksum.
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound is the largest output possible for this input, so one deflate call with
    // Z_FINISH completes the stream.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Every entry below a folder (links not followed) with its kind and content, to show that an
// operation touched nothing.
inline std::map<std::string, std::string> snapshot(const fs::path &root)
{
    std::map<std::string, std::string> out;
    // A missing root gives an empty map; symlink_status makes a root that is a dangling link still
    // count as present.
    if (!fs::exists(fs::symlink_status(root)))
        return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        // Lexical: relative() would resolve the links the tree is made of.
        const fs::path rel = it->path().lexically_relative(root);
        const auto status = it->symlink_status();
        struct stat st
        {
        };
        ::lstat(it->path().c_str(), &st);
        // The mode comes first, so a change of permissions alone also shows up as a difference.
        std::string value = std::to_string(st.st_mode) + ":";
        if (fs::is_symlink(status))
            value += "link:" + fs::read_symlink(it->path()).string();
        else if (fs::is_regular_file(status))
            value += "file:" + readFile(it->path());
        else if (fs::is_directory(status))
            value += "dir";
        else
            value += "other";
        out[rel.string()] = value;
    }
    return out;
}

inline std::vector<std::string> names(const fs::path &folder)
{
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(folder))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class SessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces XXXXXX in place and creates a unique folder with mode 0700.
        std::string pattern = (fs::temp_directory_path() / "sessionfiles-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_base = pattern;
        m_home = m_base / "home";
        m_outside = m_base / "outside";
        fs::create_directories(m_home);
        fs::create_directories(m_outside);
        fs::create_directories(m_base / "config");
        writeFile(m_outside / "secret.txt", "outside");
        m_env.set("HOME", m_home.string());
        m_env.set("XDG_CONFIG_HOME", (m_base / "config").string());
        // The console user is the process's own effective uid and gid, so files the session
        // creates belong to the running test.
        m_users.setCurrentUser(platform::UserAccount {static_cast<std::uint32_t>(::geteuid()),
            static_cast<std::uint32_t>(::getegid()), {}, "tester", m_home.string()});
        m_services.identity = &m_identity;
        m_services.users = &m_users;
        m_services.volumes = &m_volumes;
        m_services.clipboard = &m_clipboard;
    }

    void TearDown() override
    {
        // The session goes first, so its open folder and its temporary files are released before
        // the tree is removed.
        m_session.reset();
        // Tests may leave folders without permissions behind.
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(m_base, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            // Folders are set back to 0700 so that remove_all can enter and delete them; links are
            // skipped, so nothing they point to is changed.
            if (it->is_directory(ec) && !it->is_symlink(ec))
                ::chmod(it->path().c_str(), 0700);
        }
        fs::remove_all(m_base, ec);
    }

    Session &session()
    {
        if (!m_session) {
            auto s = New(m_services);
            // A failure marks the test as failed, with the error's description, and leaves
            // m_session null.
            EXPECT_TRUE(s) << s.error().describe();
            if (s)
                m_session = std::move(*s);
        }
        return *m_session;
    }

    Request request(std::string op, std::string path = {})
    {
        Request r;
        r.protocol = std::string(kProtocol);
        // Ids start at 1 and count up across all requests in a test.
        r.id = ++m_id;
        r.op = std::move(op);
        r.path = std::move(path);
        return r;
    }

    Response call(const Request &r) { return session().Handle(r); }
    Response call(std::string op, std::string path = {})
    {
        return call(request(std::move(op), std::move(path)));
    }

    // Temporary transfer files anywhere below home.
    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> out;
        for (const auto &e : fs::recursive_directory_iterator(m_home)) {
            // Searches home at any depth, but nothing outside home.
            if (e.path().filename().string().starts_with(kTemporaryPrefix))
                out.push_back(e.path().string());
        }
        return out;
    }

    fs::path m_base;
    fs::path m_home;
    fs::path m_outside;
    platform::ScopedEnv m_env;
    platform::FakeIdentity m_identity;
    platform::FakeConsoleUsers m_users;
    platform::FakeVolumes m_volumes;
    platform::FakeFileClipboard m_clipboard;
    Services m_services;
    std::unique_ptr<Session> m_session;
    std::int64_t m_id = 0;
};

// ok must be true exactly when the expected code is empty; the do/while(false) wrapper makes the
// macro act as one statement.
#define EXPECT_CODE(response, code)                                                                \
    do {                                                                                           \
        const ::sessionfiles::Response &r_ = (response);                                           \
        EXPECT_EQ(r_.ok, std::string_view(code).empty()) << "error " << r_.error;                  \
        EXPECT_EQ(r_.error, code);                                                                 \
    } while (false)

} // namespace sessionfiles::testing
