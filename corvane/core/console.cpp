/*
 * Writes each line to a replaceable sink or, without one, to standard output. One mutex covers
 * writing and replacement, so lines from different threads do not mix.
 */
#include "core/console.h"

#include <QMutex>

#include <cstdio>

namespace corvane {

Q_GLOBAL_STATIC(QMutex, g_print_mutex)
Q_GLOBAL_STATIC(std::function<void(const QString &)>, g_print_sink)

void set_print_sink(std::function<void(const QString &)> sink)
{
    QMutexLocker lock(g_print_mutex());
    *g_print_sink = std::move(sink);
}

void print_line(const QString &line)
{
    QMutexLocker lock(g_print_mutex());
    // The sink runs with the lock held, so it must not call print_line or set_print_sink itself.
    if (*g_print_sink) {
        (*g_print_sink)(line);
        return;
    }
    const QByteArray utf8 = line.toUtf8() + '\n';
    fwrite(utf8.constData(), 1, size_t(utf8.size()), stdout);
    fflush(stdout);
}

} // namespace corvane
