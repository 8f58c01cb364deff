/*
 * Checks where a hotkey is stored when a host sets it and which one a starting server registers.
 * The server is rebuilt with a fake registrar that logs its calls, and the user's configuration is
 * reached through a symlink. Accepted hotkeys go to a separate state file, while the configuration
 * must keep every byte. Each test writes the configuration first and then restarts the server,
 * which reads it on starting.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "hotkey/khotkey.h"
#include "service/kserverstate.h"
#include "servicefixture.h"

using namespace servicetest;
using ktarvex::server::KHotkeyRegistrar;
using ktarvex::server::KHotkeyResult;
using ktarvex::server::KHotkeySequence;
using ktarvex::server::KServer;
using ktarvex::server::KServerOptions;
using ktarvex::server::KServerState;

namespace {

// Grabs every key but Ctrl+Alt+T, which "another client" holds; records what it was asked.
class FakeRegistrar : public KHotkeyRegistrar
{
public:
    // The log is shared with the test, so it outlives this registrar, which goes away with its
    // server.
    explicit FakeRegistrar(std::shared_ptr<std::vector<std::string>> calls)
        : m_calls(std::move(calls))
    {
    }
    KHotkeyResult registerKey(const KHotkeySequence&, const std::string& command) override
    {
        m_calls->push_back("register " + command);
        // The key itself is ignored: the command text "taken" is what makes a request fail.
        return command == "taken" ? KHotkeyResult::KeyTaken : KHotkeyResult::Registered;
    }
    void unregisterKey() override { m_calls->push_back("unregister"); }
    std::string lastReason() const override { return "held by another client"; }

private:
    std::shared_ptr<std::vector<std::string>> m_calls;
};

QByteArray readAll(const QString& path)
{
    QFile f(path);
    // The marker keeps a missing file from comparing equal to an empty one.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

class HotkeyState : public ServiceTest
{
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        m_calls = std::make_shared<std::vector<std::string>>();
    }

    void restartServer()
    {
        // The old server is destroyed before its successor is built, so two never run over the
        // same folders.
        m_server.reset();
        KServerOptions options = KServerOptions::defaults();
        auto calls = m_calls;
        // The factory captures the shared pointer and not the fixture, so each registrar it makes
        // appends to the same log.
        options.hotkeyRegistrar = [calls] { return std::make_unique<FakeRegistrar>(calls); };
        m_server = std::make_unique<KServer>(options);
    }

    // The user's configuration, kept in another folder and reached through a symlink.
    void writeUserConfig(const QByteArray& text)
    {
        const QString config = KServerOptions::defaults().configPath;
        m_realConfig = m_home->root() + "/dotfiles/tarvex.conf";
        ASSERT_TRUE(QDir().mkpath(QFileInfo(m_realConfig).absolutePath()));
        QFile f(m_realConfig);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        f.close();
        // QFile::link does not replace an existing file, so the name has to be free.
        QFile::remove(config);
        ASSERT_TRUE(QFile::link(m_realConfig, config));
    }

    bool setHotkey(Host& host, const std::string& keys, const std::string& command)
    {
        const int trues = host.notifier->count("setHotkeyFinished(true)");
        const int falses = host.notifier->count("setHotkeyFinished(false)");
        bool replied = false;
        host.session->setHotkey(keys, command, [&] { replied = true; });
        EXPECT_TRUE(replied);
        // Exactly one notification per request, of either kind. With one true and no false before,
        // a success gives 2 + 0 = 1 + 0 + 1, and 2 > 1 makes the result true.
        EXPECT_EQ(host.notifier->count("setHotkeyFinished(true)") +
                      host.notifier->count("setHotkeyFinished(false)"),
                  trues + falses + 1);
        return host.notifier->count("setHotkeyFinished(true)") > trues;
    }

    std::shared_ptr<std::vector<std::string>> m_calls;
    QString m_realConfig;
};

TEST_F(HotkeyState, ConfigurationStaysByteIdenticalAndOnlyRegisteredKeysAreKept)
{
    // The comment, odd spacing, unknown key and broken line would hardly survive being parsed and
    // written out again, so any rewrite of the file shows.
    const QByteArray userText = "# my search setup\n[index]\nroots=" + treePath().toUtf8() +
                                "\n  excludedNames = *.o ; build   \nfuture=keep me\nbroken line\n"
                                "[hotkey]\nkeys=Ctrl+Alt+L\ncommand=/old/command\n"
                                "[plugins]\nsomething=else\n";
    writeUserConfig(userText);
    restartServer();
    Host host = connect();
    const QString statePath = KServerOptions::defaults().statePath;

    struct Step
    {
        std::string keys, command;
        bool ok;
        std::string storedKeys, storedCommand;  // in the state file afterwards
    };
    // The rows build on each other and must run in this order: a refused row expects what the last
    // accepted one stored. Empty keys count as success and clear both values.
    const Step steps[] = {
        {"Ctrl+Alt+F", "/usr/bin/ktarvex-gui", true, "Ctrl+Alt+F", "/usr/bin/ktarvex-gui"},
        {"Ctrl+Alt+G", "second", true, "Ctrl+Alt+G", "second"},
        // Not registered: what was stored before stays.
        {"Ctrl+Alt+T", "taken", false, "Ctrl+Alt+G", "second"},
        {"Ctrl+Alt+H", "x\n[index]\nroots=/", false, "Ctrl+Alt+G", "second"},
        {"Ctrl+Alt+Nonsense", "y", false, "Ctrl+Alt+G", "second"},
        {"", "ignored", true, "", ""},
        {"Meta+Space", "last", true, "Meta+Space", "last"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.keys + " -> " + step.command);
        EXPECT_EQ(setHotkey(host, step.keys, step.command), step.ok);
        // Loaded from disk each time, so the check covers what was saved and not what the server
        // remembers.
        const auto stored = KServerState::load(statePath);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->hotkey, step.storedKeys);
        EXPECT_EQ(stored->hotkeyCommand, step.storedCommand);
        EXPECT_EQ(readAll(m_realConfig), userText);
        // Saving by renaming a new file over this path would replace the link with a regular file,
        // even if the text were the same.
        EXPECT_TRUE(QFileInfo(KServerOptions::defaults().configPath).isSymLink());
    }
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(statePath).constData(), &st), 0);
    // Readable and writable by the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The next start registers what the state file holds, not the configuration's old key.
    m_calls->clear();
    restartServer();
    EXPECT_EQ(*m_calls, std::vector<std::string>{"register last"});
    EXPECT_EQ(readAll(m_realConfig), userText);
}

TEST_F(HotkeyState, KeyOfAnOlderConfigurationIsHonouredWithoutAStateFile)
{
    const QByteArray userText = "[index]\nroots=" + treePath().toUtf8() +
                                "\n[hotkey]\nkeys=Ctrl+Alt+L\ncommand=/old/command\n";
    writeUserConfig(userText);
    restartServer();
    EXPECT_EQ(*m_calls, std::vector<std::string>{"register /old/command"});
    // Taking the key from the configuration does not write it to a state file; only the
    // configuration holds it here.
    EXPECT_FALSE(QFileInfo::exists(KServerOptions::defaults().statePath));
    EXPECT_EQ(readAll(m_realConfig), userText);
}

}  // namespace
