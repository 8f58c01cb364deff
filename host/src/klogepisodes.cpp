/*
 * Thins out repeated log lines. The first line of a kind reaches the sink at once and opens an
 * episode; later ones are only counted, until a quiet period or a flush ends the episode with a
 * summary.
 */
#include "klogepisodes.h"

namespace {

// The line without its digits is the key: "pid 12" and "pid 345" both give "pid ".
QString kindOf(const QString& line)
{
    QString kind;
    kind.reserve(line.size());
    for (const QChar c : line) {
        if (!c.isDigit())
            kind.append(c);
    }
    return kind;
}

}  // namespace

KLogEpisodes::KLogEpisodes(Sink sink, int quietMs) : m_sink(std::move(sink)), m_quietMs(quietMs)
{
    m_clock.start();
    m_timer.setSingleShot(true);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { endQuietEpisodes(false); });
}

KLogEpisodes::~KLogEpisodes()
{
    flush();
}

void KLogEpisodes::record(const QString& line)
{
    const qint64 now = m_clock.elapsed();
    auto [it, isNew] = m_episodes.try_emplace(kindOf(line));
    Episode& episode = it->second;
    episode.lastMs = now;
    if (isNew) {
        episode.first = line;
        episode.startMs = now;
        m_sink(line);
    } else {
        ++episode.repeats;
    }
    // A running timer is not pushed back; if it fires too early for an episode, endQuietEpisodes()
    // starts it again for the remainder.
    if (!m_timer.isActive())
        m_timer.start(m_quietMs);
}

void KLogEpisodes::flush()
{
    endQuietEpisodes(true);
}

void KLogEpisodes::endQuietEpisodes(bool all)
{
    const qint64 now = m_clock.elapsed();
    qint64 nextEnd = -1;
    for (auto it = m_episodes.begin(); it != m_episodes.end();) {
        const Episode& episode = it->second;
        // With a quiet period of 1000 ms, a last line at 700 and now at 1000, the episode stays
        // and its end is 1700.
        if (!all && now - episode.lastMs < m_quietMs) {
            const qint64 end = episode.lastMs + m_quietMs;
            nextEnd = nextEnd < 0 ? end : std::min(nextEnd, end);
            ++it;
            continue;
        }
        if (episode.repeats > 0) {
            m_sink(QStringLiteral("%1 (%2 more like it in %3 s)")
                       .arg(episode.first)
                       .arg(episode.repeats)
                       .arg(double(episode.lastMs - episode.startMs) / 1000.0, 0, 'f', 1));
        }
        it = m_episodes.erase(it);
    }
    if (nextEnd >= 0)
        m_timer.start(int(std::max<qint64>(1, nextEnd - now)));
    else
        m_timer.stop();
}
