#pragma once
// The main window's one-second ticker: a thread that does nothing but emit
// update_status, at once and then every HEARTBEAT_SECONDS, so the window's
// refresh and the heartbeat go on whatever the GUI thread is showing.

#include <QMutex>
#include <QThread>
#include <QWaitCondition>

namespace corvane {

class StatusThread : public QThread
{
    Q_OBJECT
public:
    explicit StatusThread(QObject *parent = nullptr);
    // Ends the thread and waits for it; the wait is one wake-up, never a tick.
    ~StatusThread() override;

    // Asks the loop to end; it wakes at once. Any thread may call it.
    void stop();
    // The tick period; the program keeps HEARTBEAT_SECONDS. Benchmarks shorten it.
    void set_interval_ms(int interval_ms);

signals:
    void update_status();

protected:
    void run() override;

private:
    QMutex m_mutex;
    QWaitCondition m_wake;
    bool m_stop = false;
    int m_interval_ms;
};

} // namespace corvane
