#pragma once
// Keeps the developer tools' repository work apart from every other engine
// run of this program.
//
// A prune rewrites the repository's packs and is followed by throwing the
// engine cache away; an unlock with --remove-all takes live locks away too. A
// backup pass, a snapshot list, a listing or a restore running beside either
// would fail on the engine's lock, or worse, lose the lock that protects it.
// So a prune or an unlock has the repository and the cache folder to itself,
// while the others (backup passes, a replaced worker's last commands, the
// restore dialog's engines) may share it. A waiting prune keeps new shared
// users from starting, so an hourly pass cannot hold it off for ever.

#include <QString>

#include <functional>

namespace corvane {

// Held by a backup pass around its engine runs, and by the restore dialog's
// engines. Blocks while a prune or an unlock holds the repository or waits for
// it, logging `waiting` once; gives up when `cancelled` answers true (asked a
// few times a second), and then held() is false.
class SharedRepositoryUse
{
public:
    explicit SharedRepositoryUse(const std::function<bool()> &cancelled = {},
                                 const QString &waiting = QStringLiteral(
                                     "Backup waits for the repository maintenance to end."));
    ~SharedRepositoryUse();
    SharedRepositoryUse(const SharedRepositoryUse &) = delete;
    SharedRepositoryUse &operator=(const SharedRepositoryUse &) = delete;

    bool held() const { return m_held; }

private:
    bool m_held = false;
};

// Held by a prune or an unlock: blocks until no shared user and no other
// maintenance uses the repository; gives up as the shared use does.
class ExclusiveRepositoryUse
{
public:
    explicit ExclusiveRepositoryUse(const std::function<bool()> &cancelled = {});
    ~ExclusiveRepositoryUse();
    ExclusiveRepositoryUse(const ExclusiveRepositoryUse &) = delete;
    ExclusiveRepositoryUse &operator=(const ExclusiveRepositoryUse &) = delete;

    bool held() const { return m_held; }

private:
    bool m_held = false;
};

// How many engine runs wait for the repository at this moment.
int repository_waiters();

} // namespace corvane
