#include "status.h"
#include "temphome.h"
#include "util.h"

#include <QFile>
#include <QTest>

using namespace corvane;

class TestStatus : public QObject
{
    Q_OBJECT
private slots:
    void round_trip_data();
    void round_trip();
    void shorter_text_replaces_longer();
    void missing_file_reads_empty();
};

void TestStatus::round_trip_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("ascii") << QStringLiteral("Idle");
    QTest::newRow("german") << QStringLiteral("Sicherung wird vorbereitet – bitte warten");
    QTest::newRow("russian") << QStringLiteral("Обработка отчёт.txt");
    QTest::newRow("emoji and percent") << QStringLiteral("Processing 50% off 🎉.txt");
    QTest::newRow("empty") << QString();
}

void TestStatus::round_trip()
{
    QFETCH(QString, text);
    test::TempHome home;
    save_current_status(text);
    save_selected_files(text);
    save_last_backed_up(text);
    QCOMPARE(get_current_status(), text);
    QCOMPARE(get_selected_files(), text);
    QCOMPARE(get_last_backed_up(), text);
    // Stored as UTF-8 exactly, with no line end added.
    QFile file(CURRENT_STATUS_PATH());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), text.toUtf8());
}

void TestStatus::shorter_text_replaces_longer()
{
    test::TempHome home;
    save_selected_files(QStringLiteral("1,234,567 files / 1.00 GB"));
    save_selected_files(QStringLiteral("3 files / 1.00 B"));
    QCOMPARE(get_selected_files(), QStringLiteral("3 files / 1.00 B"));
}

void TestStatus::missing_file_reads_empty()
{
    test::TempHome home;
    QFile::remove(LAST_BACKED_UP_PATH());
    QCOMPARE(get_last_backed_up(), QString());
}

QTEST_GUILESS_MAIN(TestStatus)
#include "test_status.moc"
