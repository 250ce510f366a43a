#pragma once
// Keeps the developer tools' repository work and the backup passes apart.
//
// A prune rewrites the repository's packs and is followed by throwing the
// engine cache away; an unlock with --remove-all takes live locks away too. A
// backup pass running beside either would fail, or worse, lose the lock that
// protects its own snapshot. So a prune or an unlock has the repository and the
// cache folder to itself, while backup passes (one worker at a time, and a
// replaced worker's last commands) may share it. A waiting prune keeps new
// passes from starting, so an hourly pass cannot hold it off for ever.

#include <functional>

namespace corvane {

// Held by a backup pass around its engine runs. Blocks while a prune or an
// unlock holds the repository or waits for it; gives up when `cancelled`
// answers true (asked a few times a second), and then held() is false.
class SharedRepositoryUse
{
public:
    explicit SharedRepositoryUse(const std::function<bool()> &cancelled = {});
    ~SharedRepositoryUse();
    SharedRepositoryUse(const SharedRepositoryUse &) = delete;
    SharedRepositoryUse &operator=(const SharedRepositoryUse &) = delete;

    bool held() const { return m_held; }

private:
    bool m_held = false;
};

// Held by a prune or an unlock: blocks until no backup pass and no other
// maintenance uses the repository.
class ExclusiveRepositoryUse
{
public:
    ExclusiveRepositoryUse();
    ~ExclusiveRepositoryUse();
    ExclusiveRepositoryUse(const ExclusiveRepositoryUse &) = delete;
    ExclusiveRepositoryUse &operator=(const ExclusiveRepositoryUse &) = delete;
};

// How many engine runs wait for the repository at this moment.
int repository_waiters();

} // namespace corvane
