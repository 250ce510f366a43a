#pragma once
// Acts on modal dialogs the way a person would while the code under test runs
// them with exec(): each queued step waits until its dialog is the active
// modal window, then acts on it. A step still waiting after the time-out fails
// the run, and the driver closes every modal window it finds so that the test
// ends instead of hanging. Header-only: the support library has no widgets.
//
//     test::ModalDriver driver;
//     driver.then<LoginDialog>([](LoginDialog *d) { ...; QTest::mousePress(d->sign_in_button,
//     Qt::LeftButton); }); driver.then<WelcomeDialog>([](WelcomeDialog *d) { d->reject(); });
//     QCOMPARE(run_program({}, seams), 0);
//     QVERIFY2(driver.done(), qPrintable(driver.failure()));

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>

namespace corvane::test {

class ModalDriver
{
public:
    explicit ModalDriver(int timeout_ms = 120000)
        : m_timeout_ms(timeout_ms)
    {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
        m_timer.start();
        m_clock.start();
    }

    // The next step acts on a T once one is the active modal window; every
    // dialog it acts on counts once, so two steps for the same type need two
    // dialogs (or the first one closed and opened again).
    template<typename T> void then(std::function<void(T *)> act)
    {
        m_steps.push_back([this, act](QWidget *modal) {
            T *dialog = qobject_cast<T *>(modal);
            if (!dialog || !dialog->isVisible() || modal == m_last_acted_on)
                return false;
            m_last_acted_on = modal;
            act(dialog);
            return true;
        });
    }
    // A step with its own condition, checked on every turn of the event loop.
    void then_when(std::function<bool()> ready, std::function<void()> act)
    {
        m_steps.push_back([ready, act](QWidget *) {
            if (!ready())
                return false;
            act();
            return true;
        });
    }

    // True once every step has run and nothing timed out.
    bool done() const { return m_steps.empty() && m_failure.isEmpty(); }
    QString failure() const { return m_failure; }
    // The class names of the modal windows seen, in the order they came up.
    QStringList seen() const { return m_seen; }

private:
    void tick()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (modal && modal != m_last_seen) {
            m_last_seen = modal;
            m_seen << QString::fromLatin1(modal->metaObject()->className());
        }
        if (!m_failure.isEmpty()) {
            if (modal)
                modal->close();
            return;
        }
        if (m_steps.empty())
            return;
        if (m_steps.front()(modal)) {
            m_steps.pop_front();
            ++m_steps_done;
            m_clock.restart();
            // A check that failed inside the step ends the run: the dialogs
            // close and the test function goes on to report it.
            if (QTest::currentTestFailed())
                m_failure = QStringLiteral("a check failed in step %1").arg(m_steps_done);
            return;
        }
        if (m_clock.elapsed() > m_timeout_ms)
            m_failure = QStringLiteral("step %1 did not come about in time; modal windows seen: %2")
                            .arg(m_steps_done + 1)
                            .arg(m_seen.join(QStringLiteral(", ")));
    }

    int m_timeout_ms;
    QTimer m_timer;
    QElapsedTimer m_clock;
    std::deque<std::function<bool(QWidget *)>> m_steps;
    int m_steps_done = 0;
    QPointer<QWidget> m_last_acted_on;
    QPointer<QWidget> m_last_seen;
    QStringList m_seen;
    QString m_failure;
};

// After code that ended the application (QCoreApplication::exit) from inside
// a modal dialog's loop, every later local event loop of the process returns
// at once until the application's own loop has run: one short turn of it
// puts that right, so the next test starts clean.
inline void settle_application_exit()
{
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

} // namespace corvane::test
