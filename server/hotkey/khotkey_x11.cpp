/*
 * Holds one key combination of an X display and starts a command line when it is pressed. Each
 * registration opens a connection of its own, looks up the keycode, grabs it on the root window
 * and keeps the connection open; a failure closes it again. A socket notifier hands that
 * connection's events to readEvents, which compares key presses with the stored keycode and
 * modifiers before launching the command. The Num Lock mask must be known before the first grab,
 * since grabbing, releasing and matching all rely on it.
 */
#include <QSocketNotifier>
#include <QString>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "hotkey/kchildreaper.h"
#include "hotkey/khotkey.h"
#include "kplatform.h"
#include "kserverlog.h"

// Xlib's macros (None, Bool, KeyPress...) clash with Qt's names: it comes last.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace ktarvex {
namespace server {

namespace {

// Xlib reports protocol errors through one process-wide handler; the default one exits.
int g_lastErrorCode = 0;

int recordError(Display*, XErrorEvent* event)
{
    g_lastErrorCode = event->error_code;
    return 0;
}

class KX11Hotkey : public KHotkeyRegistrar
{
public:
    ~KX11Hotkey() override { closeDisplay(); }

    KHotkeyResult registerKey(const KHotkeySequence& sequence,
                              const std::string& commandLine) override
    {
        unregisterKey();
        if (!openDisplay(displayNamedIn(commandLine)))
            return KHotkeyResult::NoDisplay;
        const KeySym keysym = XStringToKeysym(sequence.keysymName.c_str());
        // Keycode 0 stands for no key: either the name is no keysym or no key of the current
        // layout produces it.
        const KeyCode keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(m_display, keysym);
        if (keycode == 0) {
            m_reason = "no key " + sequence.keysymName + " on this keyboard";
            closeDisplay();
            return KHotkeyResult::InvalidSequence;
        }
        const unsigned modifiers = maskOf(sequence.modifiers);
        if (!grab(keycode, modifiers)) {
            m_reason = "the key is taken by another client of the display";
            closeDisplay();
            return KHotkeyResult::KeyTaken;
        }
        // Stored only once the grab holds, as a nonzero keycode is what tells unregisterKey and
        // readEvents that a key is held.
        m_keycode = keycode;
        m_modifiers = modifiers;
        m_command = commandLine;
        return KHotkeyResult::Registered;
    }

    void unregisterKey() override
    {
        if (m_display && m_keycode) {
            ungrab(m_keycode, m_modifiers);
            // Waits until the server has handled the release; otherwise registering the same key
            // again over a new connection could find it still held by the old one.
            XSync(m_display, False);
        }
        m_keycode = 0;
        closeDisplay();
    }

    std::string lastReason() const override { return m_reason; }

private:
    // The window that sets the key names its display in the command it asks for, so the key
    // lives where that window runs even when this server was started without a display.
    static std::string displayNamedIn(const std::string& commandLine)
    {
        const std::vector<std::wstring> args =
            splitWindowsCommandLine(QString::fromStdString(commandLine).toStdWString());
        // Starts after the program name and stops one short, so that a trailing -display without a
        // value is ignored; prog -display :1 gives :1.
        for (size_t i = 1; i + 1 < args.size(); ++i) {
            if (args[i] == L"-display" || args[i] == L"--display")
                return QString::fromStdWString(args[i + 1]).toStdString();
        }
        return std::string();
    }

    bool openDisplay(const std::string& named)
    {
        if (m_display)
            return true;
        const char* name = named.empty() ? std::getenv("DISPLAY") : named.c_str();
        if (!name || !*name) {
            const char* wayland = std::getenv("WAYLAND_DISPLAY");
            m_reason = wayland && *wayland
                           ? "a Wayland session without an X display offers no global keys"
                           : "no X display (DISPLAY is not set)";
            return false;
        }
        m_display = XOpenDisplay(name);
        if (!m_display) {
            m_reason = std::string("cannot open the X display ") + name;
            return false;
        }
        XSetErrorHandler(recordError);
        // Losing the display must not end the server: the key goes, the server stays.
        XSetIOErrorExitHandler(
            m_display, [](Display*, void* self) { static_cast<KX11Hotkey*>(self)->m_lost = true; },
            this);
        m_numLock = numLockMask();
        m_notifier =
            std::make_unique<QSocketNotifier>(ConnectionNumber(m_display), QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { readEvents(); });
        return true;
    }

    void closeDisplay()
    {
        // The notifier watches the descriptor that XCloseDisplay closes, so it has to go first.
        m_notifier.reset();
        // A display that failed is unusable; closing it would only raise the failure again.
        if (m_display && !m_lost)
            XCloseDisplay(m_display);
        m_display = nullptr;
        m_lost = false;
        m_keycode = 0;
    }

    // Translates the parser's own bits into X mask bits, with Alt on Mod1 and Meta on Mod4:
    // Control and Alt, 2 | 4, become 4 | 8 = 12.
    unsigned maskOf(unsigned modifiers) const
    {
        unsigned mask = 0;
        if (modifiers & KHotkeySequence::Shift)
            mask |= ShiftMask;
        if (modifiers & KHotkeySequence::Control)
            mask |= ControlMask;
        if (modifiers & KHotkeySequence::Alt)
            mask |= Mod1Mask;
        if (modifiers & KHotkeySequence::Meta)
            mask |= Mod4Mask;
        return mask;
    }

    // The modifier bit that Num Lock sets on this display (usually Mod2).
    unsigned numLockMask() const
    {
        unsigned mask = 0;
        const KeyCode numLock = XKeysymToKeycode(m_display, XK_Num_Lock);
        XModifierKeymap* map = XGetModifierMapping(m_display);
        // An absent Num Lock gives keycode 0, which is also what fills unused slots of the map, so
        // it must not be searched for.
        if (map && numLock) {
            for (int m = 0; m < 8; ++m) {
                for (int k = 0; k < map->max_keypermod; ++k) {
                    // The map holds eight rows of max_keypermod keycodes, one row per modifier
                    // bit: a hit in row 4 gives 1 << 4, which is Mod2Mask.
                    if (map->modifiermap[m * map->max_keypermod + k] == numLock)
                        mask = 1u << m;
                }
            }
        }
        if (map)
            XFreeModifiermap(map);
        return mask ? mask : Mod2Mask;
    }

    // Caps Lock and Num Lock change the state a key press carries: each combination is a grab.
    template <typename F>
    void forEachVariant(unsigned modifiers, F f) const
    {
        // With Control and Alt (12), Caps Lock (2) and Num Lock on Mod2 (16), the masks are 12,
        // 14, 28 and 30.
        for (unsigned extra : {0u, unsigned(LockMask), m_numLock, unsigned(LockMask) | m_numLock})
            f(modifiers | extra);
    }

    bool grab(KeyCode keycode, unsigned modifiers)
    {
        const Window root = DefaultRootWindow(m_display);
        g_lastErrorCode = 0;
        forEachVariant(modifiers, [&](unsigned mask) {
            XGrabKey(m_display, keycode, mask, root, False, GrabModeAsync, GrabModeAsync);
        });
        // Grab refusals arrive asynchronously; the round trip makes sure that recordError has seen
        // them before the code is read.
        XSync(m_display, False);
        if (g_lastErrorCode == 0 && !m_lost)
            return true;
        // Some variants may have been granted although another was refused; XUngrabKey releases
        // those and leaves other clients' grabs alone.
        ungrab(keycode, modifiers);
        XSync(m_display, False);
        return false;
    }

    void ungrab(KeyCode keycode, unsigned modifiers)
    {
        const Window root = DefaultRootWindow(m_display);
        forEachVariant(modifiers,
                       [&](unsigned mask) { XUngrabKey(m_display, keycode, mask, root); });
    }

    void readEvents()
    {
        // Xlib may read several events off the socket at once, and the notifier does not fire for
        // those already in its queue, so the queue is emptied here.
        while (m_display && !m_lost && XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            // The lock bits are masked out before comparing: a press with both locks on carries
            // 30, and 30 without 2 and 16 is the stored 12.
            if (event.type == KeyPress && m_keycode && event.xkey.keycode == m_keycode &&
                (event.xkey.state & ~(unsigned(LockMask) | m_numLock)) == m_modifiers) {
                runCommand();
            }
        }
        if (m_lost) {
            serverLog(QStringLiteral("hot key lost: the X display went away"));
            closeDisplay();
        }
    }

    void runCommand()
    {
        std::string error;
        if (launchDetached(m_command, m_children, &error))
            serverLog(QStringLiteral("hot key pressed: started %1")
                          .arg(QString::fromStdString(m_command)));
        else
            serverLog(QStringLiteral("hot key pressed: cannot start %1: %2")
                          .arg(QString::fromStdString(m_command), QString::fromStdString(error)));
    }

    Display* m_display = nullptr;
    bool m_lost = false;
    std::unique_ptr<QSocketNotifier> m_notifier;
    unsigned m_numLock = 0;
    KeyCode m_keycode = 0;
    unsigned m_modifiers = 0;
    std::string m_command;
    std::string m_reason;
    KChildReaper m_children;
};

}  // namespace

std::unique_ptr<KHotkeyRegistrar> KHotkeyRegistrar::createForDesktop()
{
    return std::make_unique<KX11Hotkey>();
}

}  // namespace server
}  // namespace ktarvex
