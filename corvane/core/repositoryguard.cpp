/*
 * Implements a lock within this process that many shared users or one exclusive user can hold.
 * Both classes work on one common Guard: constructors wait on its condition until their turn comes
 * or they are cancelled, and destructors give the hold back and wake all waiters.
 */
#include "core/repositoryguard.h"

#include "core/logger.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QWaitCondition>

namespace corvane {

namespace {

// How often a waiting pass asks whether it should give up.
constexpr int CANCEL_POLL_MS = 100;

// The mutex guards every counter here. While exclusive is true, shared is 0.
struct Guard
{
    QMutex mutex;
    QWaitCondition changed;
    int shared = 0;
    bool exclusive = false;
    int exclusive_waiting = 0;
    int waiters = 0;
};

Guard &guard()
{
    static Guard instance;
    return instance;
}

} // namespace

SharedRepositoryUse::SharedRepositoryUse(const std::function<bool()> &cancelled,
                                         const QString &waiting)
{
    Guard &g = guard();
    QMutexLocker lock(&g.mutex);
    if (g.exclusive || g.exclusive_waiting > 0) {
        get_logger().info(waiting);
        ++g.waiters;
        while (g.exclusive || g.exclusive_waiting > 0) {
            // Called with the guard's mutex held, so the callback must not use this guard itself,
            // not even through repository_waiters(): it would deadlock.
            if (cancelled && cancelled()) {
                --g.waiters;
                return;
            }
            // Wakes on a change or after 100 ms, whichever is first; the loop then tests
            // everything again.
            g.changed.wait(&g.mutex, QDeadlineTimer(CANCEL_POLL_MS));
        }
        --g.waiters;
    }
    ++g.shared;
    m_held = true;
}

SharedRepositoryUse::~SharedRepositoryUse()
{
    // A wait that was given up never raised the count, so there is nothing to take back.
    if (!m_held)
        return;
    Guard &g = guard();
    QMutexLocker lock(&g.mutex);
    --g.shared;
    g.changed.wakeAll();
}

ExclusiveRepositoryUse::ExclusiveRepositoryUse(const std::function<bool()> &cancelled)
{
    Guard &g = guard();
    QMutexLocker lock(&g.mutex);
    if (g.exclusive || g.shared > 0) {
        get_logger().info(QStringLiteral("Repository maintenance waits for the backup to end."));
        // From here on new shared users wait, while those already counted finish.
        ++g.exclusive_waiting;
        ++g.waiters;
        while (g.exclusive || g.shared > 0) {
            if (cancelled && cancelled()) {
                --g.waiters;
                --g.exclusive_waiting;
                // Shared users held back by this wait may go on.
                g.changed.wakeAll();
                return;
            }
            g.changed.wait(&g.mutex, QDeadlineTimer(CANCEL_POLL_MS));
        }
        --g.waiters;
        --g.exclusive_waiting;
    }
    g.exclusive = true;
    m_held = true;
}

ExclusiveRepositoryUse::~ExclusiveRepositoryUse()
{
    if (!m_held)
        return;
    Guard &g = guard();
    QMutexLocker lock(&g.mutex);
    g.exclusive = false;
    g.changed.wakeAll();
}

int repository_waiters()
{
    Guard &g = guard();
    QMutexLocker lock(&g.mutex);
    return g.waiters;
}

} // namespace corvane
