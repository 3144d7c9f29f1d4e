#pragma once

// Shared by the file-session benchmarks: a host's file session in a folder of the caller's, run
// as the benchmark's own user, with the fake identity, console users, volumes and clipboard that
// the tests use. Header only; a session that cannot open ends the program.

#include "internal/platform/console_user_fake.h"
#include "internal/platform/file_clipboard.h"
#include "internal/platform/identity_fake.h"
#include "internal/platform/volumes.h"
#include "internal/sessionfiles/session.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace bench {

struct FileSessionHost
{
    // home: the session's location "home", where request paths start.
    explicit FileSessionHost(const std::string &home)
    {
        users.setCurrentUser(platform::UserAccount {static_cast<std::uint32_t>(::geteuid()),
            static_cast<std::uint32_t>(::getegid()), {}, "bench", home});
        sessionfiles::Services services;
        services.identity = &identity;
        services.users = &users;
        services.volumes = &volumes;
        services.clipboard = &clipboard;
        auto opened = sessionfiles::New(services);
        if (!opened) {
            std::fprintf(
                stderr, "cannot open a file session: %s\n", opened.error().describe().c_str());
            std::abort();
        }
        session = std::move(*opened);
    }

    platform::FakeIdentity identity;
    platform::FakeConsoleUsers users;
    platform::FakeVolumes volumes;
    platform::FakeFileClipboard clipboard;
    std::unique_ptr<sessionfiles::Session> session;
};

} // namespace bench
