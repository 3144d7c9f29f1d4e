// Reference peer for the core benchmarks: echoes every native frame from standard input to
// standard output unchanged, with the same framing code the core uses.

#include "internal/base/native_frame.h"

int main()
{
    base::FdReader in(0);
    base::FdWriter out(1);
    for (;;) {
        auto body = base::ReadNativeBody(in);
        if (!body)
            return 0;
        if (!base::WriteNativeText(out, body->text()))
            return 1;
    }
}
