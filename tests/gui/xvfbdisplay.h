#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <memory>

namespace guitest {

// A private X server on a display number of its own choosing, stopped with the object.
class XvfbDisplay
{
public:
    ~XvfbDisplay();

    // False (with *why set) when Xvfb is missing or did not come up.
    bool start(QString* why);
    // ":N"
    QString name() const { return m_name; }

    // Runs xdotool with arguments on this display; false when it failed or is missing.
    bool xdotool(const QStringList& args) const;
    static bool haveXdotool();

private:
    std::unique_ptr<QProcess> m_process;
    QString m_name;
};

}  // namespace guitest
