/*
 * Turns each signal that IKSearchEngine declares into one line of text, so a test can compare a
 * whole sequence of signals at once. The log connects itself by index, gets the calls in its own
 * qt_metacall and formats their arguments with describe. Text and emitting thread are stored under
 * a mutex, because direct connections may deliver on several threads. The PrintTo overloads show
 * compared strings as text when a check fails.
 */
#pragma once

#include <QMetaMethod>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QVariant>
#include <mutex>
#include <ostream>
#include <vector>

#include "iksearchengine.h"
#include "ksearchresult.h"

// Readable failure messages for the texts the tests compare.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QStringList& texts, std::ostream* os)
{
    *os << '[' << texts.join(", ").toStdString() << ']';
}

namespace enginetest {

// A value as the tests compare it: 42, true, {name|path|size|time}, [{...},{...}].
inline QString describe(const QVariant& value)
{
    auto record = [](const KSearchResult& r) {
        return QStringLiteral("{%1|%2|%3|%4}")
            .arg(r.name, r.path)
            .arg(r.fileSize)
            .arg(r.lastModifyTime);
    };
    if (value.userType() == qMetaTypeId<KSearchResult>()) {
        return record(value.value<KSearchResult>());
    }
    if (value.userType() == qMetaTypeId<QVector<KSearchResult>>()) {
        QStringList items;
        for (const KSearchResult& r : value.value<QVector<KSearchResult>>()) {
            items << record(r);
        }
        return "[" + items.join(",") + "]";
    }
    if (value.userType() == QMetaType::Bool) {
        return value.toBool() ? "true" : "false";
    }
    return value.toString();
}

// Records every signal of the host's search interface as "name(args)", with the emitting
// thread, in emission order. Connected directly, so the thread is the one that emitted.
class EngineSignalLog : public QObject
{
public:
    explicit EngineSignalLog(QObject* engine)
    {
        const QMetaObject& iface = IKSearchEngine::staticMetaObject;
        for (int i = iface.methodOffset(); i < iface.methodCount(); ++i) {
            const QMetaMethod method = iface.method(i);
            if (method.methodType() != QMetaMethod::Signal) {
                continue;
            }
            // The class declares no slots to moc, so numbers are made up past QObject's own
            // methods. The third signal gets methodCount() + 2 and arrives in qt_metacall as id 2,
            // its index in m_signals.
            const int slot = QObject::staticMetaObject.methodCount() + int(m_signals.size());
            m_signals.push_back(method);
            QMetaObject::connect(engine, i, this, slot, Qt::DirectConnection);
        }
    }

    QStringList emitted() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_emitted;
    }

    std::vector<QThread*> threads() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_threads;
    }

    int qt_metacall(QMetaObject::Call call, int id, void** args) override
    {
        id = QObject::qt_metacall(call, id, args);
        if (id < 0 || call != QMetaObject::InvokeMetaMethod) {
            return id;
        }
        const QMetaMethod& method = m_signals.at(size_t(id));
        QStringList values;
        for (int p = 0; p < method.parameterCount(); ++p) {
            // args[0] is reserved for the return value, so parameter p is found at p + 1.
            values << describe(QVariant(method.parameterType(p), args[p + 1]));
        }
        // Both lists grow under one lock, so entry i of each belongs to the same emission.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_emitted << QString::fromLatin1(method.name()) + "(" + values.join(",") + ")";
        m_threads.push_back(QThread::currentThread());
        // A negative id tells Qt that the call has been handled.
        return -1;
    }

private:
    std::vector<QMetaMethod> m_signals;
    mutable std::mutex m_mutex;
    QStringList m_emitted;
    std::vector<QThread*> m_threads;
};

}  // namespace enginetest
