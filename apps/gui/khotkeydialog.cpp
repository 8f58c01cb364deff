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

KHotkeyDialog::KHotkeyDialog(IKSearchEngine* engine, QString command, QWidget* parent)
    : QDialog(parent), m_engine(engine), m_command(std::move(command))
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
    m_remove = buttons->addButton(tr("Remove"), QDialogButtonBox::ResetRole);
    layout->addWidget(buttons);

    connect(m_apply, &QPushButton::clicked, this, [this] { send(m_keys->text().trimmed()); });
    connect(m_keys, &QLineEdit::returnPressed, this, [this] { send(m_keys->text().trimmed()); });
    connect(m_remove, &QPushButton::clicked, this, [this] {
        m_keys->clear();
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
    m_sent = keys;
    ++m_waiting;
    m_result->setText(keys.isEmpty() ? tr("Removing the hot key…")
                                     : tr("Registering %1…").arg(keys));
    // The server splits the command line itself: a path with blanks needs quotes.
    const QString command = m_command.contains(QLatin1Char(' '))
                                ? QLatin1Char('"') + m_command + QLatin1Char('"')
                                : m_command;
    m_engine->setHotkey(keys, command);
}

void KHotkeyDialog::onFinished(bool ok)
{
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
