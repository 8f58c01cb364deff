#include "hotkey/khotkey.h"

namespace ktarvex {
namespace server {

namespace {

// Built without X11: no desktop to grab keys on.
class KNoHotkey : public KHotkeyRegistrar
{
public:
    KHotkeyResult registerKey(const KHotkeySequence&, const std::string&) override
    {
        return KHotkeyResult::NoDisplay;
    }
    void unregisterKey() override {}
    std::string lastReason() const override { return "built without X11 support"; }
};

}  // namespace

std::unique_ptr<KHotkeyRegistrar> KHotkeyRegistrar::createForDesktop()
{
    return std::make_unique<KNoHotkey>();
}

}  // namespace server
}  // namespace ktarvex
