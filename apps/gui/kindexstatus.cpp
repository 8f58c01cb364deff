#include "kindexstatus.h"

#include <QJsonArray>
#include <QJsonObject>

namespace ktarvex {
namespace gui {

namespace {

// The status bar has room for a few sentences; the file is the server's, but not trusted to be
// short.
const int kMaxWarnings = 8;
const int kMaxWarningChars = 300;

}  // namespace

KIndexStatus KIndexStatus::fromObject(const QJsonObject& object)
{
    KIndexStatus status;
    const QString state = object.value(QLatin1String("state")).toString();
    if (state == QLatin1String("building"))
        status.state = State::Building;
    else if (state == QLatin1String("loading"))
        status.state = State::Loading;
    else if (state == QLatin1String("catching-up"))
        status.state = State::CatchingUp;
    const QJsonValue entries = object.value(QLatin1String("entries"));
    if (entries.isDouble())
        status.entries = qint64(entries.toDouble());
    status.progress = qint64(object.value(QLatin1String("progress")).toDouble());
    for (const QJsonValue& warning : object.value(QLatin1String("warnings")).toArray()) {
        const QString text = warning.toString().trimmed();
        if (!text.isEmpty() && status.warnings.size() < kMaxWarnings)
            status.warnings << text.left(kMaxWarningChars);
    }
    return status;
}

}  // namespace gui
}  // namespace ktarvex
