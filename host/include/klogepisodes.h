#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <functional>
#include <map>

#include "orxlite_export.h"

// Keeps a burst of like log lines to two: the first as it comes, and once the burst has been
// quiet for a while a summary of how many followed. Lines are alike when they differ only in
// their digits. Lives on the thread that records.
class ORXLITE_EXPORT KLogEpisodes
{
public:
    using Sink = std::function<void(const QString& line)>;
    static constexpr int kDefaultQuietMs = 10000;

    explicit KLogEpisodes(Sink sink, int quietMs = kDefaultQuietMs);
    ~KLogEpisodes();
    KLogEpisodes(const KLogEpisodes&) = delete;
    KLogEpisodes& operator=(const KLogEpisodes&) = delete;

    void record(const QString& line);
    // Ends every episode now, with its summary.
    void flush();

private:
    struct Episode
    {
        QString first;
        int repeats = 0;
        qint64 startMs = 0;
        qint64 lastMs = 0;
    };
    void endQuietEpisodes(bool all);

    Sink m_sink;
    int m_quietMs;
    QElapsedTimer m_clock;
    QTimer m_timer;
    std::map<QString, Episode> m_episodes;
};
