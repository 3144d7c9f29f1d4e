// Reference peer for the core benchmarks: echoes every native frame from standard input to
// standard output unchanged, with the same framing code the core uses.

#include "internal/agent/native_frame.h"

int main()
{
    base::FdReader in(0);
    base::FdWriter out(1);
    for (;;) {
        auto body = agent::ReadNativeBody(in);
        if (!body)
            return 0;
        if (!agent::WriteNativeText(out, body->text()))
            return 1;
    }
}
