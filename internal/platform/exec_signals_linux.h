#pragma once

// For a forked child about to run a program: no blocked signal, every handler the default.
// Ignored signals and the mask survive exec, so a program would otherwise inherit ours.
// Async-signal-safe.

#include <signal.h>

namespace platform {

inline void ResetSignalsForExec()
{
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction byDefault
    {
    };
    byDefault.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        ::sigaction(signal, &byDefault, nullptr);
}

} // namespace platform
