#pragma once

// Where the product keeps its files. Per-user folders follow HOME and the XDG variables;
// machine-wide folders are the fixed system ones. Paths come without a trailing slash; the
// product appends its own names (HalcyraRemote, TovrinAgent, ...). Read the environment on
// every call, so a test may change it between calls.

#include <string>

namespace platform {

// Roaming application data: $XDG_CONFIG_HOME, else ~/.config.
std::string configHome();
// Local application data: $XDG_DATA_HOME, else ~/.local/share.
std::string dataHome();
// The user's run folder (sockets, lock files): $XDG_RUNTIME_DIR, else tempDir().
std::string userRuntimeDir();
// Temporary files: $TMPDIR, else /tmp.
std::string tempDir();

// Root-owned run folder for machine-wide sockets and locks: /run.
std::string systemRunDir();
// Machine-wide program data: /var/lib.
std::string systemStateDir();
// Machine-wide settings: /etc.
std::string systemConfigDir();
// Installed programs: /opt.
std::string programFilesDir();

// A PEM file whose certificates every TLS connection of the process trusts instead of the
// system roots. Only testing builds read it (HALCYRA_TEST_TLS_ROOTS), so process tests can
// speak HTTPS to the testbed; release builds always answer empty.
std::string testTlsRootsFile();

// Where the user folders go when HOME is unset or relative: the home folder the password
// database gives for the effective user ("" when it gives none). Tests put a fixed lookup in
// place; nullptr restores the system one. Set it while no other thread asks for a folder.
using HomeLookup = std::string (*)();
void setHomeLookup(HomeLookup lookup);

} // namespace platform
