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
    KHotkeyDialog(IKSearchEngine* engine, QString command, QWidget* parent = nullptr);

    QLineEdit* keysField() const { return m_keys; }
    QPushButton* applyButton() const { return m_apply; }
    QPushButton* removeButton() const { return m_remove; }
    QString resultText() const;
    bool isWaiting() const { return m_waiting > 0; }

private:
    void send(const QString& keys);
    void onFinished(bool ok);

    IKSearchEngine* m_engine;
    QString m_command;
    QString m_sent;
    int m_waiting = 0;
    QLineEdit* m_keys = nullptr;
    QPushButton* m_apply = nullptr;
    QPushButton* m_remove = nullptr;
    QLabel* m_result = nullptr;
};

}  // namespace gui
}  // namespace ktarvex
