/*
 * Tests global hot keys from the text of a sequence up to a key press that runs a command. The
 * parsing and no-display tests need no X server; the HotkeyOnX tests share one Xvfb display for
 * the whole suite. There a test registers a sequence whose command touches a marker file, presses
 * the keys through xdotool and waits for the file to appear. A second X client stands in for
 * competing programs, and the last test carries a hot key from one server object to the next
 * through the state file.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <memory>

#include "hotkey/khotkey.h"
#include "service/kserver.h"
#include "service/kserverconfig.h"
#include "service/kserverstate.h"
#include "testsupport.h"
#include "xvfbdisplay.h"

// After Qt: Xlib's macros clash with its names.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

using ktarvex::server::applyHotkey;
using ktarvex::server::KHotkeyRegistrar;
using ktarvex::server::KHotkeyResult;
using ktarvex::server::KHotkeySequence;

// For a row with valid false, modifiers and keysym are placeholders that are not compared.
struct SequenceRow
{
    const char* text;
    bool valid;
    unsigned modifiers;
    const char* keysym;
};

TEST(HotkeySequence, ParsesModifiersAndKeyNames)
{
    using S = KHotkeySequence;
    // The keysym column holds X names, so "K" becomes "k" and "PgDown" becomes "Next". In "Ctrl++"
    // the first plus separates and the second is the key. F36 is refused because X names function
    // keys only up to F35. The empty text is invalid here although applyHotkey() takes it as a
    // removal.
    const SequenceRow rows[] = {
        {"Ctrl+Alt+K", true, S::Control | S::Alt, "k"},
        {"Meta+Shift+F2", true, S::Meta | S::Shift, "F2"},
        {"control + super + space", true, S::Control | S::Meta, "space"},
        {"Ctrl++", true, S::Control, "plus"},
        {"Alt+PgDown", true, S::Alt, "Next"},
        {"F12", true, 0, "F12"},
        {"Ctrl+7", true, S::Control, "7"},
        {"", false, 0, ""},
        {"Ctrl+", false, 0, ""},
        {"Ctrl+Alt", false, 0, ""},
        {"Ctrl+Ctrl+K", false, 0, ""},
        {"Hyper+K", false, 0, ""},
        {"Ctrl+K+L", false, 0, ""},
        {"Ctrl+F36", false, 0, ""},
        {"Ctrl+\xc3\xa9", false, 0, ""},
    };
    for (const SequenceRow& row : rows) {
        SCOPED_TRACE(row.text);
        const auto parsed = KHotkeySequence::parse(row.text);
        ASSERT_EQ(parsed.has_value(), row.valid);
        if (parsed) {
            EXPECT_EQ(parsed->modifiers, row.modifiers);
            EXPECT_EQ(parsed->keysymName, row.keysym);
        }
    }
}

TEST(HotkeyDisplay, NoReachableDisplayAnswersNoDisplayAndSaysWhy)
{
    struct Row
    {
        const char* display;  // null: unset
        const char* wayland;
        const char* reason;
    } rows[] = {{nullptr, nullptr, "DISPLAY is not set"},
                {nullptr, "wayland-0", "Wayland"},
                {":4711", nullptr, "cannot open the X display :4711"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reason);
        // Both variables are set before the registrar is created, so neither the real desktop of
        // the person running the test nor the previous row decides the answer.
        testsupport::ScopedEnv display("DISPLAY", row.display);
        testsupport::ScopedEnv wayland("WAYLAND_DISPLAY", row.wayland);
        auto registrar = KHotkeyRegistrar::createForDesktop();
        EXPECT_EQ(applyHotkey(*registrar, "Ctrl+Alt+K", "/bin/true"), KHotkeyResult::NoDisplay);
        EXPECT_NE(registrar->lastReason().find(row.reason), std::string::npos)
            << registrar->lastReason();
    }
}

class HotkeyOnX : public ::testing::Test
{
protected:
    // Runs once for the suite. A display that fails to start leaves s_display null, while a
    // missing xdotool leaves it running and only sets s_skipReason, which is why SetUp() checks
    // both.
    static void SetUpTestSuite()
    {
        s_display = new guitest::XvfbDisplay;
        if (!s_display->start(&s_skipReason)) {
            delete s_display;
            s_display = nullptr;
        } else if (!guitest::XvfbDisplay::haveXdotool()) {
            s_skipReason = QStringLiteral("xdotool is not installed");
        }
    }
    static void TearDownTestSuite()
    {
        delete s_display;
        s_display = nullptr;
    }

    void SetUp() override
    {
        if (!s_display || !s_skipReason.isEmpty())
            GTEST_SKIP() << s_skipReason.toStdString();
        // Set for each test, because the registrar and OtherClient find the display through this
        // variable.
        m_env = std::make_unique<testsupport::ScopedEnv>("DISPLAY", s_display->name().toUtf8());
        ASSERT_TRUE(m_dir.isValid());
    }

    QString marker(const QString& name) const { return m_dir.path() + "/" + name; }
    // The quotes keep a name with a blank, such as "pressed once", in one argument.
    std::string touchCommand(const QString& name) const
    {
        return ("/usr/bin/touch \"" + marker(name) + "\"").toStdString();
    }
    bool press(const QString& keys) const { return s_display->xdotool({"key", keys}); }
    static bool appears(const QString& path)
    {
        return testsupport::waitUntil([&] { return QFile::exists(path); }, 10000);
    }

    // Another client of the display, as a desktop's own shortcut daemon would be.
    struct OtherClient
    {
        // A null name means the display in DISPLAY. The result is null on failure, so tests must
        // check it before calling grab().
        Display* display = XOpenDisplay(nullptr);
        ~OtherClient()
        {
            if (display)
                XCloseDisplay(display);
        }
        // False when the server refused the grab.
        bool grab(KeySym keysym, unsigned modifiers)
        {
            // Static because an Xlib error handler is a plain function pointer and its lambda
            // cannot capture; reset so that each grab is judged alone.
            static int errors;
            errors = 0;
            auto previous = XSetErrorHandler([](Display*, XErrorEvent*) {
                ++errors;
                return 0;
            });
            XGrabKey(display, XKeysymToKeycode(display, keysym), modifiers,
                     DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
            // XGrabKey has no reply, and a refusal arrives later as an error. XSync waits until
            // the server has handled the request, so the error is counted before the previous
            // handler returns; Xlib's default one would end the process.
            XSync(display, False);
            XSetErrorHandler(previous);
            return errors == 0;
        }
    };

    static guitest::XvfbDisplay* s_display;
    static QString s_skipReason;
    std::unique_ptr<testsupport::ScopedEnv> m_env;
    QTemporaryDir m_dir;
};

guitest::XvfbDisplay* HotkeyOnX::s_display = nullptr;
QString HotkeyOnX::s_skipReason;

TEST_F(HotkeyOnX, RegisteredKeyRunsItsCommandWhateverTheLockKeys)
{
    auto registrar = KHotkeyRegistrar::createForDesktop();
    // A quoted argument with a blank: split into arguments, never handed to a shell.
    ASSERT_EQ(applyHotkey(*registrar, "Ctrl+Alt+K", touchCommand("pressed once")),
              KHotkeyResult::Registered);
    ASSERT_TRUE(press("ctrl+alt+k"));
    EXPECT_TRUE(appears(marker("pressed once")));

    ASSERT_EQ(applyHotkey(*registrar, "Meta+Shift+F2", touchCommand("with caps lock")),
              KHotkeyResult::Registered)
        << registrar->lastReason();
    // X matches a grab's modifiers exactly, so with Caps Lock on, a grab for only Super and Shift
    // would miss this press. The second Caps_Lock turns the lock off again for the tests that
    // share the display.
    ASSERT_TRUE(s_display->xdotool({"key", "Caps_Lock", "super+shift+F2", "Caps_Lock"}));
    EXPECT_TRUE(appears(marker("with caps lock")));
}

TEST_F(HotkeyOnX, DisplayNamedInTheCommandServesAServerStartedWithoutOne)
{
    // Hides the DISPLAY that SetUp() set, leaving the -display argument in the command as the
    // source of the name.
    testsupport::ScopedEnv noDisplay("DISPLAY", nullptr);
    auto registrar = KHotkeyRegistrar::createForDesktop();
    // The window asks for itself with its display; sh ignores the arguments after its script.
    const std::string command = "/bin/sh -c \"touch '" + marker("elsewhere").toStdString() +
                                "'\" -display " + s_display->name().toStdString();
    ASSERT_EQ(applyHotkey(*registrar, "Ctrl+Alt+D", command), KHotkeyResult::Registered)
        << registrar->lastReason();
    ASSERT_TRUE(press("ctrl+alt+d"));
    EXPECT_TRUE(appears(marker("elsewhere")));
}

TEST_F(HotkeyOnX, KeyTakenByAnotherClientAnswersTaken)
{
    OtherClient other;
    ASSERT_NE(other.display, nullptr);
    // The other client must grab first, since X refuses whoever asks second for the same key and
    // modifiers.
    ASSERT_TRUE(other.grab(XK_t, ControlMask | Mod1Mask));
    auto registrar = KHotkeyRegistrar::createForDesktop();
    EXPECT_EQ(applyHotkey(*registrar, "Ctrl+Alt+T", "/bin/true"), KHotkeyResult::KeyTaken);
    // Nothing half-grabbed stays behind: a free key still registers.
    EXPECT_EQ(applyHotkey(*registrar, "Ctrl+Alt+Y", touchCommand("free")),
              KHotkeyResult::Registered);
    ASSERT_TRUE(press("ctrl+alt+y"));
    EXPECT_TRUE(appears(marker("free")));
}

TEST_F(HotkeyOnX, InvalidSequenceOrKeyMissingFromTheKeyboardAnswersInvalid)
{
    auto registrar = KHotkeyRegistrar::createForDesktop();
    // In order: an unknown key name, modifiers without a key, a repeated modifier, and a key with
    // a valid name that the keyboard lacks.
    for (const char* keys : {"Ctrl+Foo", "Ctrl+Alt", "Shift+Shift+A", "Ctrl+F35"}) {
        SCOPED_TRACE(keys);
        EXPECT_EQ(applyHotkey(*registrar, keys, "/bin/true"), KHotkeyResult::InvalidSequence);
    }
}

TEST_F(HotkeyOnX, EmptySequenceReleasesTheKey)
{
    auto registrar = KHotkeyRegistrar::createForDesktop();
    ASSERT_EQ(applyHotkey(*registrar, "Ctrl+Alt+U", "/bin/true"), KHotkeyResult::Registered);
    OtherClient other;
    ASSERT_NE(other.display, nullptr);
    // The other client's grab serves as the probe: it is refused while the registrar holds the key
    // and succeeds after the removal, so the release must have reached the X server by then.
    EXPECT_FALSE(other.grab(XK_u, ControlMask | Mod1Mask)) << "held while registered";
    EXPECT_EQ(applyHotkey(*registrar, "", ""), KHotkeyResult::Removed);
    EXPECT_TRUE(other.grab(XK_u, ControlMask | Mod1Mask)) << "released";
}

TEST_F(HotkeyOnX, ServerAnswersStoresAndRegistersAgainAtStart)
{
    using ktarvex::server::KServer;
    using ktarvex::server::KServerOptions;
    using ktarvex::server::KServerState;
    testsupport::IsolatedHome home;
    KServerOptions options;
    options.configPath = home.root() + "/config/tarvex.conf";
    options.dbPath = home.root() + "/data/ntfs.db";
    options.statePath = home.root() + "/data/tarvex-state.json";
    options.endpoint = L"__Tarvex__HotkeyTest__";
    {
        // The block ends this server before the second one starts, so the same key is free to be
        // registered again.
        KServer server(options);
        EXPECT_FALSE(server.storeHotkey("Ctrl+Nothing", "/bin/true"));
        EXPECT_TRUE(server.storeHotkey("Ctrl+Alt+M", touchCommand("first server")));
        ASSERT_TRUE(press("ctrl+alt+m"));
        EXPECT_TRUE(appears(marker("first server")));
    }
    EXPECT_EQ(KServerState::load(options.statePath)->hotkey, "Ctrl+Alt+M");
    // Without this the file left by the first server would satisfy the check on the second.
    ASSERT_TRUE(QFile::remove(marker("first server")));
    {
        KServer server(options);
        ASSERT_TRUE(press("ctrl+alt+m"));
        EXPECT_TRUE(appears(marker("first server"))) << "registered again from the state file";
        EXPECT_TRUE(server.storeHotkey("", ""));
        // Read while the server still runs, so the removal has to be in the state file by the time
        // storeHotkey() returns, not just at shutdown.
        EXPECT_EQ(KServerState::load(options.statePath)->hotkey, "");
    }
}

}  // namespace
