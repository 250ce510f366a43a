// The development service's repository storage: the real engine end to end,
// and the REST protocol details the engine relies on, over real HTTP.

#include "tests/support/devservice_runner.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using corvane::test::DevService;
using corvane::test::DevServiceOptions;
using Headers = QList<QPair<QByteArray, QByteArray>>;

namespace {

struct EngineRun
{
    // Stays -1 when the engine does not start, crashes or runs out of time, so such a run is not
    // mistaken for success.
    int exit_code = -1;
    QByteArray output;
};

// Joins the two as text and encodes them as UTF-8 before the Base64. An empty password still
// leaves the colon, so the field stays well formed.
QByteArray basic(const QString &user, const QString &password)
{
    return "Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64();
}

QString sha256_hex(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// Fresh content on each call gives a fresh digest, so an object stored under that name by one test
// or data row does not meet one left by another.
QByteArray random_bytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    auto *words = reinterpret_cast<quint32 *>(bytes.data());
    QRandomGenerator::global()->fillRange(words, size / 4);
    return bytes;
}

// Makes the missing parent folders and replaces a file that already exists. A failed check here
// leaves this function alone; the calling test runs on and is reported as failed.
void write_file(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
}

// Relative path -> content of every file below `root`.
QMap<QString, QByteArray> tree(const QString &root)
{
    // Keys are relative to the root, so trees in different places can be compared. Empty folders
    // do not appear, and a file that cannot be opened is left out, which shows as a difference
    // from a complete tree.
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            files.insert(QDir(root).relativeFilePath(path), file.readAll());
    }
    return files;
}

} // namespace

// The tests share one service and alice's repository and run in the order they are declared. Later
// ones store random bytes as keys, snapshots and index files, which the engine could not read, so
// the round trip with its full check has to stay ahead of them. The listing in turn relies on the
// data objects that the round trip leaves.
class TestDevServiceStorage : public QObject
{
    Q_OBJECT

private:
    // The options are put together by a lambda called on the spot, because the service takes them
    // when it is constructed.
    DevService m_service {[] {
        DevServiceOptions options;
        options.users = {{"alice", "alice-password"}, {"bob", "bob-password"}};
        return options;
    }()};
    // Holds the source files, the restored copy and the engine's cache, and is removed with the
    // test object.
    QTemporaryDir m_work;
    // Ends in a slash, so object paths such as "keys/" can be appended directly.
    const QString m_alice_repo = "/repo/alice/Office-PC/";

    // Runs the engine to its end with the given arguments. The environment starts empty and holds
    // just the variables set here, so settings of the machine or of the person running the tests
    // do not reach the engine.
    EngineRun engine(const QStringList &arguments, const QString &repository = {},
                     const QString &user = "alice", const QString &password = "alice-password")
    {
        QProcessEnvironment env;
        env.insert("RESTIC_REPOSITORY",
                   "rest:" + m_service.url() + (repository.isEmpty() ? m_alice_repo : repository));
        // This password unlocks the repository's encryption and stays the same. The REST pair
        // below is for access over HTTP, so in the tests with wrong credentials a refusal comes
        // from the service.
        env.insert("RESTIC_PASSWORD", "alice-password");
        env.insert("RESTIC_REST_USERNAME", user);
        env.insert("RESTIC_REST_PASSWORD", password);
        // Cache and home lie in the temporary folder, so a run neither uses nor changes the cache
        // of the account it runs under.
        env.insert("RESTIC_CACHE_DIR", m_work.filePath("cache"));
        env.insert("HOME", m_work.path());
        QProcess process;
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(CORVANE_ENGINE_PATH, arguments);
        EngineRun run;
        // Also false when the engine could not be started. The result then keeps its -1 and has no
        // output, and a process still running is killed as it goes out of scope.
        if (!process.waitForFinished(120000))
            return run;
        // The exit code means nothing after a crash, so -1 takes its place.
        run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.output = process.readAll();
        return run;
    }

    // Signs in, then registers the record with the token. Without a record the repository's path
    // answers 404 even to its owner, so this has to come before the engine's init.
    void create_computer(const QString &user, const QString &password, const QString &name)
    {
        const QString token = m_service.login(user, password);
        QVERIFY(!token.isEmpty());
        const QJsonObject body {{"name", name},
                                {"uuid", QString(user + '/' + name)},
                                {"restic_username", user},
                                {"restic_password", password}};
        const auto reply
            = m_service.request("POST", "/api/v1/backups/create", QJsonDocument(body).toJson(),
                                {{"Authorization", "Bearer " + token.toUtf8()}});
        QCOMPARE(reply.status, 201);
    }

    // Takes a path inside alice's repository and sends the request with her credentials ahead of
    // the caller's own headers.
    DevService::Reply repo(const QByteArray &method, const QString &path,
                           const QByteArray &body = {}, Headers headers = {})
    {
        headers.prepend({"Authorization", basic("alice", "alice-password")});
        return m_service.request(method, m_alice_repo + path, body, headers);
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(m_service.start(), qPrintable(m_service.error()));
        create_computer("alice", "alice-password", "Office-PC");
        create_computer("bob", "bob-password", "Laptop");
        // Lets the engine create its config and key through the service. The later tests use this
        // repository, so a failure here ends the whole run.
        const EngineRun init = engine({"init"});
        QVERIFY2(init.exit_code == 0, init.output.constData());
    }

    void engine_round_trip()
    {
        // The files cover the awkward cases: an empty one, nested folders, a name outside ASCII,
        // and one of 3 MiB plus 17 bytes, which is no multiple of a round block size.
        const QString source = m_work.filePath("source");
        write_file(source + "/notes.txt", "hello\n");
        write_file(source + "/empty", {});
        write_file(source + "/deep/er/blob.bin", random_bytes(3 * 1024 * 1024 + 17));
        write_file(source + QString::fromUtf8("/deep/ünïcödé name.txt"), "text");
        EngineRun backup = engine({"backup", "--json", source});
        QVERIFY2(backup.exit_code == 0, backup.output.constData());
        // A changed file between the two backups makes the snapshots differ, so restoring the
        // latest can be told from restoring the first.
        write_file(source + "/notes.txt", "changed\n");
        backup = engine({"backup", source});
        QVERIFY2(backup.exit_code == 0, backup.output.constData());

        const EngineRun snapshots = engine({"snapshots", "--json"});
        QCOMPARE(snapshots.exit_code, 0);
        const QJsonArray list = QJsonDocument::fromJson(snapshots.output).array();
        QCOMPARE(list.size(), 2);
        // The snapshot records the absolute path it was given, which also decides where the
        // restored files end up.
        QCOMPARE(list[0].toObject().value("paths").toArray(), QJsonArray {source});

        const QString target = m_work.filePath("restored");
        const EngineRun restore = engine({"restore", "latest", "--target", target});
        QVERIFY2(restore.exit_code == 0, restore.output.constData());
        // The engine rebuilds the absolute source path below the target: a source /w/source
        // restored to /w/restored lies in /w/restored/w/source. Hence the two paths are simply
        // joined.
        QCOMPARE(tree(target + source), tree(source));

        // Forgetting removes the older snapshot, and pruning then drops the data that nothing
        // refers to any more. Together they exercise deleting and rewriting objects through the
        // service.
        const EngineRun forget = engine({"forget", "--keep-last", "1"});
        QVERIFY2(forget.exit_code == 0, forget.output.constData());
        const EngineRun prune = engine({"prune"});
        QVERIFY2(prune.exit_code == 0, prune.output.constData());
        QCOMPARE(QJsonDocument::fromJson(engine({"snapshots", "--json"}).output).array().size(), 1);
        // With this option the engine downloads and verifies the stored data itself, so it would
        // notice if pruning had removed or damaged something still needed.
        const EngineRun check = engine({"check", "--read-data"});
        QVERIFY2(check.exit_code == 0, check.output.constData());
    }

    void refuses_wrong_credentials_data()
    {
        QTest::addColumn<QString>("repository");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("status");
        QTest::newRow("wrong password") << m_alice_repo << "alice"
                                        << "alice-passwore" << 401;
        QTest::newRow("unknown user") << m_alice_repo << "mallory"
                                      << "alice-password" << 401;
        QTest::newRow("no password") << m_alice_repo << "alice"
                                     << "" << 401;
        QTest::newRow("another account's credentials") << m_alice_repo << "bob"
                                                       << "bob-password" << 403;
        QTest::newRow("another account's repository") << "/repo/bob/Laptop/"
                                                      << "alice"
                                                      << "alice-password" << 403;
        // The same 403 as for bob's registered repository, so the status does not tell alice which
        // names exist under his account. For a name of her own she gets 404.
        QTest::newRow("unregistered repository of another account") << "/repo/bob/Other/"
                                                                    << "alice"
                                                                    << "alice-password" << 403;
        QTest::newRow("unregistered repository of one's own") << "/repo/alice/Other/"
                                                              << "alice"
                                                              << "alice-password" << 404;
    }

    void refuses_wrong_credentials()
    {
        QFETCH(QString, repository);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(int, status);
        // Asks for the status directly, since the engine's exit code would not tell 401 from 403
        // or 404.
        const auto reply = m_service.request("HEAD", repository + "config", {},
                                             {{"Authorization", basic(user, password)}});
        QCOMPARE(reply.status, status);
        // The engine has to fail with the same credentials, too, and not take a refusal for an
        // empty repository.
        QVERIFY(engine({"snapshots"}, repository, user, password).exit_code != 0);
        QCOMPARE(m_service.request("GET", m_alice_repo + "keys/").status,
                 401); // no credentials at all
    }

    // The object is 1000 bytes long, so its last offset is 999. An empty content range means that
    // the answer must not carry that field at all.
    void ranges_data()
    {
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("length");
        QTest::addColumn<QByteArray>("content_range");
        QTest::newRow("none") << QByteArray() << 200 << 0 << 1000 << QByteArray();
        QTest::newRow("first ten")
            << QByteArray("bytes=0-9") << 206 << 0 << 10 << QByteArray("bytes 0-9/1000");
        QTest::newRow("from offset")
            << QByteArray("bytes=990-") << 206 << 990 << 10 << QByteArray("bytes 990-999/1000");
        // A suffix counts from the end: the last 4 of 1000 bytes start at 1000 - 4 = 996.
        QTest::newRow("suffix") << QByteArray("bytes=-4") << 206 << 996 << 4
                                << QByteArray("bytes 996-999/1000");
        // The end is cut to 999, which leaves 999 - 995 + 1 = 5 bytes.
        QTest::newRow("past the end is clipped")
            << QByteArray("bytes=995-5000") << 206 << 995 << 5 << QByteArray("bytes 995-999/1000");
        QTest::newRow("last byte")
            << QByteArray("bytes=999-999") << 206 << 999 << 1 << QByteArray("bytes 999-999/1000");
        // Offset 1000 is the first one past the object, so there is nothing to send. The 416 names
        // the size in place of a range.
        QTest::newRow("beyond the end")
            << QByteArray("bytes=1000-") << 416 << 0 << 0 << QByteArray("bytes */1000");
        // Several ranges or an unknown unit are not an error: the field is ignored and the whole
        // object comes with 200.
        QTest::newRow("several ranges: whole object")
            << QByteArray("bytes=0-1,5-6") << 200 << 0 << 1000 << QByteArray();
        QTest::newRow("not bytes: whole object")
            << QByteArray("items=0-1") << 200 << 0 << 1000 << QByteArray();
    }

    void ranges()
    {
        QFETCH(QByteArray, range);
        QFETCH(int, status);
        QFETCH(int, offset);
        QFETCH(int, length);
        QFETCH(QByteArray, content_range);
        const QByteArray content = random_bytes(1000);
        const QString path = "keys/" + sha256_hex(content);
        QCOMPARE(repo("POST", path, content).status, 200);
        Headers headers;
        if (!range.isEmpty())
            headers.append({"Range", range});
        const auto reply = repo("GET", path, {}, headers);
        QCOMPARE(reply.status, status);
        // The body of a 416 is not part of the object, so it is not compared.
        if (status != 416)
            QCOMPARE(reply.body, content.mid(offset, length));
        // The header itself, through a raw socket: QNetworkReply hides it otherwise.
        QTcpSocket socket;
        socket.connectToHost("127.0.0.1", quint16(QUrl(m_service.url()).port()));
        QVERIFY(socket.waitForConnected(5000));
        // Each optional part begins with its line end instead of finishing with it, so the request
        // stays well formed with and without a range. Asking for the close lets the loop below end
        // as soon as the answer is complete instead of after five idle seconds.
        socket.write("GET " + (m_alice_repo + path).toUtf8()
                     + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + basic("alice", "alice-password")
                     + (range.isEmpty() ? QByteArray() : "\r\nRange: " + range)
                     + "\r\nConnection: close\r\n\r\n");
        QByteArray raw;
        while (socket.waitForReadyRead(5000))
            raw += socket.readAll();
        // Cut off before the body, whose random bytes are no text to search. Lower case because
        // field names may come in either case.
        const QByteArray head = raw.left(raw.indexOf("\r\n\r\n")).toLower();
        if (content_range.isEmpty())
            QVERIFY(!head.contains("content-range"));
        else
            QVERIFY2(head.contains(QByteArray("content-range: " + content_range)),
                     head.constData());
    }

    void head_tells_the_size_without_a_body()
    {
        const QByteArray content = random_bytes(4096);
        const QString path = "snapshots/" + sha256_hex(content);
        // Asked before the upload, so the 200 answers below are due to the object stored here and
        // not to an earlier one.
        QCOMPARE(repo("HEAD", path).status, 404);
        QCOMPARE(repo("POST", path, content).status, 200);
        QTcpSocket socket;
        socket.connectToHost("127.0.0.1", quint16(QUrl(m_service.url()).port()));
        QVERIFY(socket.waitForConnected(5000));
        const QByteArray request = "HEAD " + (m_alice_repo + path).toUtf8()
            + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + basic("alice", "alice-password")
            + "\r\n\r\n";
        // Two HEADs on one kept-alive connection: a body after the first would
        // be read as the start of the second answer.
        socket.write(request + request);
        QByteArray raw;
        // Ends with the second blank line. The connection stays open, so waiting for a close would
        // use up the time-out.
        while (raw.count("\r\n\r\n") < 2 && socket.waitForReadyRead(5000))
            raw += socket.readAll();
        QCOMPARE(raw.count("HTTP/1.1 200"), 2);
        QVERIFY(raw.toLower().contains("content-length: 4096"));
        // The second answer must end with its head as well, although it announces 4096 bytes.
        QVERIFY(raw.endsWith("\r\n\r\n"));
    }

    void listing_in_both_formats()
    {
        // Remembers the size of each object under its name, for the comparison with the sizes in
        // the second format.
        QMap<QString, qint64> expected;
        for (int size : {10, 300000}) {
            const QByteArray content = random_bytes(size);
            QCOMPARE(repo("POST", "index/" + sha256_hex(content), content).status, 200);
            expected.insert(sha256_hex(content), size);
        }
        // The first format is an array of plain names. With the Accept field below, the same
        // address gives objects that hold a name and a size.
        const auto v1 = repo("GET", "index/");
        QCOMPARE(v1.status, 200);
        QStringList names;
        for (const QJsonValue &value : QJsonDocument::fromJson(v1.body).array())
            names.append(value.toString());
        // The keys of the map below come out sorted, so the names have to be sorted before the two
        // lists are compared.
        names.sort();

        const auto v2 = repo("GET", "index/", {}, {{"Accept", "application/vnd.x.restic.rest.v2"}});
        QCOMPARE(v2.status, 200);
        QMap<QString, qint64> listed;
        for (const QJsonValue &value : QJsonDocument::fromJson(v2.body).array())
            listed.insert(value.toObject().value("name").toString(),
                          value.toObject().value("size").toInteger());
        // The engine's own index files are there too.
        QCOMPARE(QStringList(listed.keys()), names);
        // A missing name gives -1, which no stored size can equal, so it is not confused with an
        // empty object.
        for (auto it = expected.begin(); it != expected.end(); ++it)
            QCOMPARE(listed.value(it.key(), -1), it.value());
        for (auto it = listed.begin(); it != listed.end(); ++it)
            QCOMPARE(repo("HEAD", "index/" + it.key()).status, 200);

        // Data objects sit in prefix folders on disk; the listing is flat.
        const auto data = QJsonDocument::fromJson(repo("GET", "data/").body).array();
        // An empty list would let the loop pass without checking anything. The objects come from
        // the engine's backups.
        QVERIFY(!data.isEmpty());
        for (const QJsonValue &value : data) {
            QCOMPARE(value.toString().size(), 64);
            QCOMPARE(repo("HEAD", "data/" + value.toString()).status, 200);
        }
    }

    void writes_are_checked_data()
    {
        // The two statuses are for storing and then for reading the same path, so a refused upload
        // that was kept all the same would show in the second.
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("get_status");
        const QByteArray content = "some content";
        const QString right = sha256_hex(content);
        // The name has the right form but belongs to other content. Storing is refused with 400,
        // and reading finds nothing, hence 404. A name that is no hash at all gets 400 both times.
        QTest::newRow("name is not the content's hash")
            << "keys/" + sha256_hex("other") << 400 << 404;
        QTest::newRow("name is not a hash") << QString("keys/notes.txt") << 400 << 400;
        // Decoded, the path reads keys/../../../escape. The escaped slashes keep it a single
        // segment until the service decodes it.
        QTest::newRow("climbing out") << QString("keys/..%2F..%2F..%2Fescape") << 400 << 400;
        QTest::newRow("unknown type") << "things/" + right << 404 << 404;
        // Spells out a prefix folder as used on disk. The address of a data object has no such
        // level, so the path is unknown even with a proper hash.
        QTest::newRow("too deep") << "data/ab/" + right << 404 << 404;
        QTest::newRow("right") << "locks/" + right << 200 << 200;
    }

    void writes_are_checked()
    {
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(int, get_status);
        QCOMPARE(repo("POST", path, "some content").status, status);
        QCOMPARE(repo("GET", path).status, get_status);
        // These two places are looked at on disk because a file written outside the repository
        // would not show in the answers.
        QVERIFY(!QFileInfo::exists(m_service.data_dir() + "/escape"));
        QVERIFY(!QFileInfo::exists(m_service.data_dir() + "/repos/escape"));
    }

    void delete_removes_the_object()
    {
        const QByteArray content = "lock";
        const QString path = "locks/" + sha256_hex(content);
        QCOMPARE(repo("POST", path, content).status, 200);
        QCOMPARE(repo("DELETE", path).status, 200);
        QCOMPARE(repo("HEAD", path).status, 404);
        // Deleting again gives 404, which shows that the first call removed the object and that a
        // missing one is reported.
        QCOMPARE(repo("DELETE", path).status, 404);
    }

    void large_objects_round_trip()
    {
        const QByteArray content = random_bytes(24 * 1024 * 1024);
        const QString path = "data/" + sha256_hex(content);
        QCOMPARE(repo("POST", path, content).status, 200);
        const auto reply = repo("GET", path);
        QCOMPARE(reply.status, 200);
        // Digests are compared instead of the 24 MiB themselves, which keeps the message short
        // when they differ.
        QCOMPARE(sha256_hex(reply.body), sha256_hex(content));
        // The range starts at 12 MiB, the middle of the object, and its end is inclusive: 12583011
        // - 12582912 + 1 = 100 bytes.
        const auto middle = repo("GET", path, {}, {{"Range", "bytes=12582912-12583011"}});
        QCOMPARE(middle.status, 206);
        QCOMPARE(middle.body, content.mid(12582912, 100));
        QVERIFY(QDir(m_service.data_dir() + "/tmp").entryList(QDir::Files).isEmpty());
        QCOMPARE(repo("DELETE", path).status, 200);
    }

    void chunked_and_pipelined_requests()
    {
        const QByteArray content = random_bytes(300000); // spills from memory to a file on the way
        const QByteArray path = (m_alice_repo + "keys/" + sha256_hex(content)).toUtf8();
        const QByteArray auth = "Authorization: " + basic("alice", "alice-password") + "\r\n";
        QByteArray requests = "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + auth
            + "Transfer-Encoding: chunked\r\n\r\n";
        // Splits the content into four pieces of 70000 bytes and one of 20000, with sizes written
        // as 11170 and 4e20 in hexadecimal. Each carries an extension, which must not end up in
        // the stored object.
        for (qsizetype at = 0; at < content.size(); at += 70000) {
            const QByteArray piece = content.mid(at, 70000);
            requests += QByteArray::number(piece.size(), 16) + ";ext=1\r\n" + piece + "\r\n";
        }
        requests += "0\r\n\r\n";
        // Sent right behind the upload without waiting for its answer. It can succeed only if the
        // service finishes storing the object before it handles this request. The range asks for
        // the last ten of 300000 bytes.
        requests += "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + auth
            + "Range: bytes=299990-\r\nConnection: close\r\n\r\n";
        QTcpSocket socket;
        socket.connectToHost("127.0.0.1", quint16(QUrl(m_service.url()).port()));
        QVERIFY(socket.waitForConnected(5000));
        socket.write(requests);
        QByteArray raw;
        while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000))
            raw += socket.readAll();
        // Picks up bytes that arrived together with the close, after which the loop no longer
        // runs.
        raw += socket.readAll();
        QVERIFY2(raw.startsWith("HTTP/1.1 200"), raw.left(200).constData());
        QVERIFY(raw.contains("HTTP/1.1 206"));
        // The ten bytes must follow directly on the end of a head, so stray bytes before or after
        // them would fail here.
        QVERIFY(raw.endsWith(QByteArray("\r\n\r\n" + content.right(10))));
    }
};

// The tests need an event loop for their network calls but no display, so main() is built around a
// QCoreApplication.
QTEST_GUILESS_MAIN(TestDevServiceStorage)
#include "test_devservice_storage.moc"
