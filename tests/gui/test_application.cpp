#include "gui/application.h"

#include <QMainWindow>
#include <QStyle>
#include <QTest>
#include <QTimer>

using namespace corvane;

class TestApplication : public QObject
{
    Q_OBJECT
private slots:
    void look_and_arguments();
    void keeps_running_after_last_window_closes();
};

void TestApplication::look_and_arguments()
{
    QCOMPARE(QApplication::style()->name(), QStringLiteral("fusion"));
    // The process's own arguments are the program's, not the toolkit's.
    QCOMPARE(QCoreApplication::arguments(), QStringList {QStringLiteral("corvane")});
    QVERIFY(!QGuiApplication::quitOnLastWindowClosed());
}

namespace {
// Notes a quit request reaching the application.
class QuitWatch : public QObject
{
public:
    bool quit_requested = false;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == qApp && event->type() == QEvent::Quit)
            quit_requested = true;
        return QObject::eventFilter(watched, event);
    }
};
} // namespace

void TestApplication::keeps_running_after_last_window_closes()
{
    QuitWatch watch;
    qApp->installEventFilter(&watch);
    QMainWindow window;
    // Inside the event loop, where a last window's close would ask the
    // application to quit: show and close the only window, then end the loop.
    QTimer::singleShot(0, &window, [&window] {
        window.show();
        window.close();
        QTimer::singleShot(0, [] { QCoreApplication::exit(7); });
    });
    QCOMPARE(QCoreApplication::exec(), 7);
    qApp->removeEventFilter(&watch);
    QVERIFY(!window.isVisible());
    QVERIFY(!watch.quit_requested);
}

int main(int argc, char **argv)
{
    // The application object takes none of the arguments; the test runner gets them.
    Application app;
    TestApplication test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_application.moc"
