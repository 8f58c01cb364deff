#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace ktarvex {
namespace gui {

// What the search server publishes about its index in the status file beside its endpoint.
struct KIndexStatus
{
    enum class State
    {
        Building,
        Loading,
        CatchingUp,
        Ready
    };
    State state = State::Ready;
    qint64 entries = -1;  // unknown below zero
    qint64 progress = 0;
    QStringList warnings;

    // From the status file's object, as the shared reader gives it (version already checked).
    static KIndexStatus fromObject(const QJsonObject& object);
};

}  // namespace gui
}  // namespace ktarvex
