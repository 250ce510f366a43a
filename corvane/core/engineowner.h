#pragma once
// The owner of every engine run: the workers that start engines (the backup
// worker with its post-backup commands, the snapshot list, the listing, the
// restore, unlock and prune) are known here from construction to destruction,
// their engine children in the engine runner (core/engineprocess.h).
//
// Every end of the program goes through finish_engine_work(): each worker is
// asked to stop, each engine is interrupted so that it releases its repository
// lock, and the end waits for them, bounded, with the event loop running (so
// the heartbeat goes on) but no user input handled; an engine still running
// then is killed. So no engine is ever left writing to a pipe whose reader has
// gone, which would kill it before it could remove its lock.

#include <QThread>

#include <chrono>
#include <functional>

namespace corvane {

// Called by a worker's constructor and destructor (GUI thread). `stop` asks
// the worker to stop: it must not block, and may be called more than once.
void own_engine_worker(QThread *worker, std::function<void()> stop);
void disown_engine_worker(QThread *worker);

// Asks every known worker to stop (its engines are interrupted now and at
// their start from now on) and interrupts every engine child.
void stop_engine_work();
// True when no known worker's thread runs and no engine child runs.
bool engine_work_finished();

// How long the end waits before it kills what is left: the engine driver's
// grace period and one second more.
std::chrono::milliseconds engine_work_end_limit();

// stop_engine_work(), then waits until engine_work_finished(), at most
// engine_work_end_limit(); then kills the engines still running and waits a
// little more for their workers. With `run_event_loop` the waits run a local
// event loop that leaves user input alone; without it (no event loop can run
// any more) they sleep. Answers whether everything ended before the kill.
bool finish_engine_work(bool run_event_loop);

} // namespace corvane
