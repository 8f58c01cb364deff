#pragma once

#include <QDialog>
#include <QString>

class IKSearchEngine;
class QLabel;
class QLineEdit;
class QPushButton;

namespace ktarvex {
namespace gui {

// Sets the desktop-wide key that brings a search window up, and shows whether the server
// could register it.
class KHotkeyDialog : public QDialog
{
    Q_OBJECT
public:
    // display: the X display the window runs on, named in the command so that the server grabs
    // the key there and the window it starts opens there, whatever display the server has.
    KHotkeyDialog(IKSearchEngine* engine, QString command, QString display,
                  QWidget* parent = nullptr);

    QLineEdit* keysField() const { return m_keys; }
    QPushButton* applyButton() const { return m_apply; }
    QPushButton* removeButton() const { return m_remove; }
    // The command line the server is asked to run.
    QString commandLine() const;
    QString resultText() const;
    bool isWaiting() const { return m_waiting > 0; }

private:
    void send(const QString& keys);
    void onFinished(bool ok);

    IKSearchEngine* m_engine;
    QString m_command;
    QString m_display;
    QString m_sent;
    int m_waiting = 0;
    QLineEdit* m_keys = nullptr;
    QPushButton* m_apply = nullptr;
    QPushButton* m_remove = nullptr;
    QLabel* m_result = nullptr;
};

}  // namespace gui
}  // namespace ktarvex
