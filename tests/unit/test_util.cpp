#include "temphome.h"
#include "util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QTest>

#include <unistd.h>

using namespace corvane;

class TestUtil : public QObject
{
    Q_OBJECT
private slots:
    void home_is_prepared();
    void pretty_bytes_data();
    void pretty_bytes();
    void format_selected_files_data();
    void format_selected_files();
    void posix_path_per_platform();
    void drive_filter_data();
    void drive_filter();
    void cache_ready();
    void cache_ready_with_a_file_data();
    void cache_ready_with_a_file();
    void make_executable_adds_owner_bit();
    void pixmap_scaled_exactly();
    void full_disk_probe();
    void addresses_derive_from_roots();
};

void TestUtil::home_is_prepared()
{
    test::TempHome home;
    for (const char *sub : {"logs", "cache", "tmp"})
        QVERIFY(QFileInfo(home.program_home() + QLatin1Char('/') + QLatin1String(sub)).isDir());
    QVERIFY(QFileInfo(home.user_home() + QStringLiteral("/Library/LaunchAgents")).isDir());
    QCOMPARE(test::read_text(VERSION_FILE_PATH()), QStringLiteral("1.5.4"));
    // Every start rewrites the version, and existing folders are no error.
    test::write_text(VERSION_FILE_PATH(), QStringLiteral("0.0.1 and more"));
    QVERIFY(prepare_home());
    QCOMPARE(test::read_text(VERSION_FILE_PATH()), QStringLiteral("1.5.4"));
}

void TestUtil::pretty_bytes_data()
{
    QTest::addColumn<double>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0.0 << "0.00 B";
    QTest::newRow("512") << 512.0 << "512.00 B";
    QTest::newRow("1000") << 1000.0 << "1000.00 B";
    QTest::newRow("1023") << 1023.0 << "1023.00 B";
    QTest::newRow("1024") << 1024.0 << "1.00 KB";
    QTest::newRow("1536") << 1536.0 << "1.50 KB";
    QTest::newRow("MiB") << 1048576.0 << "1.00 MB";
    QTest::newRow("negative") << -1536.0 << "-1.50 KB";
    QTest::newRow("negative small") << -5.0 << "-5.00 B";
    QTest::newRow("ZiB") << 1024.0 * 1024 * 1024 * 1024 * 1024 * 1024 * 1024 << "1.00 ZB";
    QTest::newRow("beyond Z") << 1024.0 * 1024 * 1024 * 1024 * 1024 * 1024 * 1024 * 1024 * 3 << "3.00 YB";
}

void TestUtil::pretty_bytes()
{
    QFETCH(double, bytes);
    QFETCH(QString, text);
    QCOMPARE(corvane::pretty_bytes(bytes), text);
}

void TestUtil::format_selected_files_data()
{
    QTest::addColumn<qint64>("files");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("nothing") << qint64(0) << qint64(0) << "0 files / 0.00 B";
    QTest::newRow("one") << qint64(1) << qint64(10) << "1 files / 10.00 B";
    QTest::newRow("grouping") << qint64(1234) << qint64(1536) << "1,234 files / 1.50 KB";
    QTest::newRow("millions") << qint64(1234567) << qint64(1048576) << "1,234,567 files / 1.00 MB";
    QTest::newRow("exact thousand") << qint64(100000) << qint64(0) << "100,000 files / 0.00 B";
}

void TestUtil::format_selected_files()
{
    QFETCH(qint64, files);
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(corvane::format_selected_files(files, bytes), text);
}

void TestUtil::posix_path_per_platform()
{
    QCOMPARE(posix_path(QStringLiteral("C:\\Users\\ann\\.corvane"), Platform::Windows),
             QStringLiteral("C:/Users/ann/.corvane"));
    QCOMPARE(posix_path(QStringLiteral("/Users/ann/a\\b"), Platform::Mac), QStringLiteral("/Users/ann/a\\b"));
}

void TestUtil::drive_filter_data()
{
    QTest::addColumn<QList<Partition>>("partitions");
    QTest::addColumn<QStringList>("drives");
    const Partition c {QStringLiteral("C:\\"), QStringLiteral("NTFS"), QStringLiteral("rw,fixed")};
    const Partition d {QStringLiteral("D:\\"), QStringLiteral("CDFS"), QStringLiteral("ro")};
    const Partition e {QStringLiteral("E:\\"), QString(), QStringLiteral("rw,removable")};
    const Partition f {QStringLiteral("F:\\"), QStringLiteral("Udf"), QStringLiteral("ro")};
    const Partition g {QStringLiteral("G:\\"), QStringLiteral("NTFS"), QStringLiteral("ro,cdrom")};
    const Partition h {QStringLiteral("H:\\"), QStringLiteral("exFAT"), QStringLiteral("rw,removable")};
    QTest::newRow("empty") << QList<Partition>() << QStringList();
    QTest::newRow("fixed only") << QList<Partition> {c} << QStringList {QStringLiteral("C:\\")};
    QTest::newRow("optical and empty dropped, order kept")
        << QList<Partition> {h, d, c, e, f, g} << QStringList {QStringLiteral("H:\\"), QStringLiteral("C:\\")};
}

void TestUtil::drive_filter()
{
    QFETCH(QList<Partition>, partitions);
    QFETCH(QStringList, drives);
    QCOMPARE(filter_windows_drives(partitions), drives);
}

void TestUtil::cache_ready()
{
    test::TempHome home;
    QVERIFY(!restic_cache_ready());
    QDir(CACHE_PATH()).mkdir(QStringLiteral("abc"));
    QVERIFY(restic_cache_ready());
    QDir(CACHE_PATH()).removeRecursively();
    QVERIFY(!restic_cache_ready());
}

void TestUtil::cache_ready_with_a_file_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("plain file") << QStringLiteral("CACHEDIR.TAG");
    QTest::newRow("hidden file") << QStringLiteral(".lock");
}

void TestUtil::cache_ready_with_a_file()
{
    QFETCH(QString, name);
    test::TempHome home;
    test::write_text(CACHE_PATH() + QLatin1Char('/') + name, QStringLiteral("x"));
    QVERIFY(restic_cache_ready());
}

void TestUtil::make_executable_adds_owner_bit()
{
    test::TempHome home;
    const QString path = home.program_home() + QStringLiteral("/script.sh");
    test::write_text(path, QStringLiteral("#!/bin/sh\n"));
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
    make_executable(path);
    QCOMPARE(QFile::permissions(path),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                 | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
}

void TestUtil::pixmap_scaled_exactly()
{
    int argc = 1;
    char name[] = "test_util";
    char *argv[] = {name};
    QGuiApplication app(argc, argv);
    test::TempHome home;
    const QString path = home.program_home() + QStringLiteral("/img.png");
    QImage image(40, 10, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QVERIFY(image.save(path));
    const QPixmap pixmap = get_pixmap(path, 16, 16);
    QCOMPARE(pixmap.size(), QSize(16, 16));
}

void TestUtil::full_disk_probe()
{
    test::TempHome home;
    const QString readable = home.program_home() + QStringLiteral("/probe");
    test::write_text(readable, QStringLiteral("x"));
    QVERIFY(full_disk_access_probe(readable));
    // A missing probe file is no refusal.
    QVERIFY(full_disk_access_probe(home.program_home() + QStringLiteral("/missing")));
    if (geteuid() != 0) {
        QFile::setPermissions(readable, QFileDevice::WriteOwner);
        QVERIFY(!full_disk_access_probe(readable));
    }
}

void TestUtil::addresses_derive_from_roots()
{
    QVERIFY(PRIVACY_URL().startsWith(BASE_URL()));
    QCOMPARE(PRIVACY_URL(), BASE_URL() + QStringLiteral("/security-reliable-protection.php"));
    QCOMPARE(TERMS_URL(), BASE_URL() + QStringLiteral("/legal/index_qz.html#terms"));
    QCOMPARE(GUIDE_URL(), BASE_URL() + QStringLiteral("/support/how-to-grant-full-disk-access-on-mac"));
    QCOMPARE(STORAGE_LOGIN_URL(), BASE_AUTH_URL() + QStringLiteral("/login"));
    QCOMPARE(BASE_API_URL(), BASE_AUTH_URL() + QStringLiteral("/api/v1"));
    if (IS_DEV()) {
        qputenv("CORVANE_BASE_AUTH_URL", "http://127.0.0.1:1234");
        QCOMPARE(BASE_API_URL(), QStringLiteral("http://127.0.0.1:1234/api/v1"));
        qunsetenv("CORVANE_BASE_AUTH_URL");
    }
    QCOMPARE(get_asset(QStringLiteral("img/logo.png")), LOGO_PATH());
    set_asset_root(QStringLiteral("/opt/x"));
    QCOMPARE(KEEP_ALIVE_PLIST_PATH(), QStringLiteral("/opt/x/misc/com.corvane.plist"));
    set_asset_root(QString());
}

QTEST_GUILESS_MAIN(TestUtil)
#include "test_util.moc"
