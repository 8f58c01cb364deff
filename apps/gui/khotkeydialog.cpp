/*
 * Asks the server to bind a typed key to a command line, or to remove the key, and shows the
 * outcome. Both buttons go through send(), which notes the key and passes it to the engine; the
 * engine's signal then ends in onFinished(). That signal says only whether it worked, so the noted
 * key decides which message is shown. Closing the dialog does not withdraw a request already sent.
 */
#include "khotkeydialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "iksearchengine.h"

namespace ktarvex {
namespace gui {

KHotkeyDialog::KHotkeyDialog(IKSearchEngine* engine, QString command, QString display,
                             QWidget* parent)
    : QDialog(parent),
      m_engine(engine),
      m_command(std::move(command)),
      m_display(std::move(display))
{
    setWindowTitle(tr("Hot key"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_keys = new QLineEdit(this);
    m_keys->setPlaceholderText(tr("for example Ctrl+Alt+K"));
    form->addRow(tr("Key:"), m_keys);
    layout->addLayout(form);
    m_result = new QLabel(tr("The key opens a search window from anywhere on the desktop."), this);
    m_result->setWordWrap(true);
    layout->addWidget(m_result);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    m_apply = buttons->addButton(tr("Set"), QDialogButtonBox::ApplyRole);
    m_remove = buttons->addButton(tr("Remove hot key"), QDialogButtonBox::ResetRole);
    // Enter sets the key typed; removing it takes a click of its own.
    for (QAbstractButton* button : buttons->buttons()) {
        if (auto* push = qobject_cast<QPushButton*>(button))
            push->setAutoDefault(false);
    }
    m_apply->setDefault(true);
    layout->addWidget(buttons);

    connect(m_apply, &QPushButton::clicked, this, [this] {
        const QString keys = m_keys->text().trimmed();
        if (keys.isEmpty())
            m_result->setText(tr("Type a key first, for example Ctrl+Alt+K."));
        else
            send(keys);
    });
    connect(m_remove, &QPushButton::clicked, this, [this] {
        m_keys->clear();
        // An empty key stands for removal, in send() as well as in onFinished().
        send(QString());
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_engine, &IKSearchEngine::sigSetHotkeyFinished, this, &KHotkeyDialog::onFinished);
}

QString KHotkeyDialog::resultText() const
{
    return m_result->text();
}

void KHotkeyDialog::send(const QString& keys)
{
    // Noted before the engine is called, so that onFinished() can name the key even if the answer
    // comes during the call.
    m_sent = keys;
    ++m_waiting;
    m_result->setText(keys.isEmpty() ? tr("Removing the hot key…")
                                     : tr("Registering %1…").arg(keys));
    m_engine->setHotkey(keys, commandLine());
}

// With /opt/my app/gui as command and :0 as display the result is "/opt/my app/gui" -display :0,
// quotes included. An empty display leaves the option out.
QString KHotkeyDialog::commandLine() const
{
    // The server splits the command line itself: a path or display with blanks needs quotes.
    auto quoted = [](const QString& arg) {
        return arg.contains(QLatin1Char(' ')) ? QLatin1Char('"') + arg + QLatin1Char('"') : arg;
    };
    QString command = quoted(m_command);
    if (!m_display.isEmpty())
        command += QStringLiteral(" -display ") + quoted(m_display);
    return command;
}

void KHotkeyDialog::onFinished(bool ok)
{
    // The signal may come when nothing is waiting here, and the count must not go below zero.
    if (m_waiting > 0)
        --m_waiting;
    if (m_sent.isEmpty()) {
        m_result->setText(ok ? tr("No hot key is set.") : tr("The hot key could not be removed."));
        return;
    }
    m_result->setText(ok ? tr("%1 now opens a search window.").arg(m_sent)
                         : tr("%1 could not be registered: it is not a valid key, another "
                              "program holds it, or there is no X11 desktop.")
                               .arg(m_sent));
}

}  // namespace gui
}  // namespace ktarvex
