/*
 * Supplies the Linux PointerHooks as one static object that reports no support and fails
 * install(). Its loop() and quit() return at once.
 */
#include "internal/platform/pointer_hooks.h"

namespace platform {
namespace {

class UnsupportedPointerHooks final : public PointerHooks
{
public:
    bool supported() const override { return false; }
    base::Status install(PointerHookSink &) override
    {
        return base::fail("pointer hooks unsupported");
    }
    void loop() override { }
    void quit() override { }
};

} // namespace

PointerHooks &SystemPointerHooks()
{
    static UnsupportedPointerHooks hooks;
    return hooks;
}

} // namespace platform
