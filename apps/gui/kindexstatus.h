#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace ktarvex {
namespace gui {

// What the search server publishes about its index in the status file beside its endpoint.
struct KIndexStatus
{
    enum class State
    {
        Building,
        CatchingUp,
        Ready
    };
    State state = State::Ready;
    qint64 entries = -1;  // unknown below zero
    qint64 progress = 0;
    QStringList warnings;

    // Nothing for a file of another version or one that is not the server's object.
    static std::optional<KIndexStatus> parse(const QByteArray& json);
};

}  // namespace gui
}  // namespace ktarvex
