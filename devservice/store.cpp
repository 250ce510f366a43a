/*
 * Keeps accounts, sign-in tokens and computers in one SQLite file, reached through a connection
 * that belongs to a single Store. open() has to succeed before the calls that use the database; it
 * creates the tables and later calls prepare their own statements on m_db. Passwords are kept as
 * salted PBKDF2 hashes and token secrets as SHA-256 hashes, and both are compared through
 * constant_time_equal. Computers are flagged as deleted rather than removed, and the lookups that
 * return them skip flagged rows.
 */
#include "devservice/store.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

namespace devservice {

namespace {

// Enough to make a stolen database costly to guess from, cheap enough for
// test suites that sign in hundreds of times.
constexpr int PBKDF2_ITERATIONS = 20000;
// As long as one SHA-256 output, so PBKDF2 derives a single block; a longer key would multiply the
// work of each check.
constexpr int PBKDF2_KEY_BYTES = 32;

QByteArray random_bytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return bytes;
}

// A fast hash without salt is enough here because the secret is random: 40 characters out of 62
// symbols carry about 238 bits, far beyond guessing.
QByteArray token_hash(const QString &token)
{
    return QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex();
}

QString now_text()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
}

// The first three columns: id, username, quota.
Account read_account(const QSqlQuery &query)
{
    return Account {query.value(0).toLongLong(), query.value(1).toString(),
                    query.value(2).toLongLong()};
}

// An absent value becomes a typed null, which binds as SQL NULL, so a count that was not reported
// stays distinct from a reported 0.
QVariant optional_value(const std::optional<qint64> &value)
{
    return value ? QVariant(*value) : QVariant(QMetaType(QMetaType::LongLong));
}

// A null QString binds as SQL NULL; text columns hold "" instead.
QString text(const QString &value)
{
    return value.isNull() ? QStringLiteral("") : value;
}

} // namespace

QString random_token_text(int length)
{
    static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // bounded(62) yields 0 to 61, exactly the letters and digits of ALPHABET; the number must
    // follow the alphabet's length, or the terminating zero could be picked.
    QString text;
    for (int i = 0; i < length; ++i)
        text += QLatin1Char(ALPHABET[QRandomGenerator::system()->bounded(62)]);
    return text;
}

bool constant_time_equal(const QByteArray &a, const QByteArray &b)
{
    // Hashing first makes both sides the same length, so the loop's duration
    // says nothing about either.
    const QByteArray ha = QCryptographicHash::hash(a, QCryptographicHash::Sha256);
    const QByteArray hb = QCryptographicHash::hash(b, QCryptographicHash::Sha256);
    unsigned char diff = 0;
    // Differences are gathered with OR and the loop runs to the end, so its duration does not tell
    // where the first mismatch lies.
    for (qsizetype i = 0; i < ha.size(); ++i)
        diff |= static_cast<unsigned char>(ha[i] ^ hb[i]);
    return diff == 0;
}

QString Store::hash_password(const QString &password)
{
    const QByteArray salt = random_bytes(16);
    const QByteArray key = QPasswordDigestor::deriveKeyPbkdf2(
        QCryptographicHash::Sha256, password.toUtf8(), salt, PBKDF2_ITERATIONS, PBKDF2_KEY_BYTES);
    // Neither '$' nor '%' occurs in base64, so verify_password can split the result on '$', and
    // the inserted texts cannot be taken for placeholders.
    return QStringLiteral("pbkdf2_sha256$%1$%2$%3")
        .arg(PBKDF2_ITERATIONS)
        .arg(QString::fromLatin1(salt.toBase64()), QString::fromLatin1(key.toBase64()));
}

// Derives a key from the given password with the salt, iteration count and key length found in the
// stored text, not with the constants above. Raising PBKDF2_ITERATIONS therefore leaves existing
// hashes valid. Text that does not have four parts, the expected prefix and a positive count is
// refused before any key is derived.
bool Store::verify_password(const QString &password, const QString &stored)
{
    const QStringList parts = stored.split(QLatin1Char('$'));
    if (parts.size() != 4 || parts[0] != QLatin1String("pbkdf2_sha256"))
        return false;
    bool ok = false;
    const int iterations = parts[1].toInt(&ok);
    if (!ok || iterations <= 0)
        return false;
    const QByteArray salt = QByteArray::fromBase64(parts[2].toLatin1());
    const QByteArray expected = QByteArray::fromBase64(parts[3].toLatin1());
    const QByteArray key = QPasswordDigestor::deriveKeyPbkdf2(
        QCryptographicHash::Sha256, password.toUtf8(), salt, iterations, expected.size());
    return constant_time_equal(key, expected);
}

// Made once, on the first call, and then shared. Checking a password against it costs as many
// iterations as checking against a freshly stored hash, so a caller can spend the same time on a
// username that does not exist.
const QString &Store::decoy_password_hash()
{
    static const QString hash = hash_password(QString());
    return hash;
}

Store::~Store()
{
    if (!m_connection.isEmpty()) {
        m_db.close();
        // Qt wants no QSqlDatabase handle left on a connection when it is removed, so the member
        // is replaced by an empty one first.
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_connection);
    }
}

bool Store::open(const QString &file_path, QString *error)
{
    // Qt's connection names are shared by the whole process, and adding a name again replaces the
    // earlier connection; a random name keeps several stores apart.
    m_connection
        = QStringLiteral("devservice-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    m_db.setDatabaseName(file_path);
    if (!m_db.open()) {
        *error = m_db.lastError().text();
        return false;
    }
    // Restricts the file to its owner, since it holds password hashes and restic credentials. This
    // comes before WAL mode is switched on because SQLite gives its side files the permissions of
    // the database file.
    QFile::setPermissions(file_path, QFile::ReadOwner | QFile::WriteOwner);
    const char *schema[] = {
        "PRAGMA journal_mode=WAL",
        "CREATE TABLE IF NOT EXISTS users ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT NULL UNIQUE,"
        " password_hash TEXT NOT NULL, quota INTEGER NOT NULL)",
        "CREATE TABLE IF NOT EXISTS tokens ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL,"
        " token_hash TEXT NOT NULL, name TEXT, created_at TEXT NOT NULL)",
        "CREATE TABLE IF NOT EXISTS computers ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL, name TEXT NOT NULL,"
        " uuid TEXT NOT NULL UNIQUE, maintenance INTEGER NOT NULL DEFAULT 0,"
        " restic_username TEXT NOT NULL, restic_password TEXT NOT NULL,"
        " operating_system TEXT NOT NULL DEFAULT '', client_version TEXT NOT NULL DEFAULT '',"
        " last_backed_up_num_files INTEGER, last_backed_up_size INTEGER, last_backed_up_at TEXT,"
        " created_at TEXT NOT NULL, updated_at TEXT NOT NULL, deleted INTEGER NOT NULL DEFAULT 0)",
    };
    // Runs on each start. IF NOT EXISTS keeps existing tables and their rows, so a column added to
    // the text above does not reach a database that already has the table.
    for (const char *statement : schema) {
        QSqlQuery query(m_db);
        if (!query.exec(QString::fromLatin1(statement))) {
            *error = query.lastError().text();
            return false;
        }
    }
    return true;
}

// Creates the account or brings an existing one in line with the arguments. A negative quota means
// "not given": an existing account keeps its own, a new one gets DEFAULT_QUOTA.
bool Store::upsert_account(const QString &username, const QString &password, qint64 quota)
{
    const QString name = username.toLower();
    const auto existing = account_by_name(name);
    QSqlQuery query(m_db);
    if (existing) {
        query.prepare(QStringLiteral("SELECT password_hash FROM users WHERE id = ?"));
        query.addBindValue(existing->id);
        // A hash has a fresh salt each time, so equality can only be found by verifying. If the
        // hash cannot be read, the password counts as changed and is written anew.
        const bool same
            = query.exec() && query.next() && verify_password(password, query.value(0).toString());
        QSqlQuery update(m_db);
        if (same) {
            update.prepare(QStringLiteral("UPDATE users SET quota = ? WHERE id = ?"));
        } else {
            update.prepare(
                QStringLiteral("UPDATE users SET quota = ?, password_hash = ? WHERE id = ?"));
        }
        // The binds follow the placeholders by position: quota, then the hash only in the longer
        // statement, then the id.
        update.addBindValue(quota >= 0 ? quota : existing->quota);
        if (!same)
            update.addBindValue(hash_password(password));
        update.addBindValue(existing->id);
        return update.exec();
    }
    query.prepare(
        QStringLiteral("INSERT INTO users (username, password_hash, quota) VALUES (?, ?, ?)"));
    query.addBindValue(name);
    query.addBindValue(hash_password(password));
    query.addBindValue(quota >= 0 ? quota : DEFAULT_QUOTA);
    return query.exec();
}

// Names are lowercased here and in upsert_account, so "Anna" finds the row stored as "anna".
std::optional<Account> Store::account_by_name(const QString &username)
{
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("SELECT id, username, quota FROM users WHERE username = ?"));
    query.addBindValue(username.toLower());
    if (!query.exec() || !query.next())
        return std::nullopt;
    return read_account(query);
}

std::optional<Account> Store::account_by_id(qint64 id)
{
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("SELECT id, username, quota FROM users WHERE id = ?"));
    query.addBindValue(id);
    if (!query.exec() || !query.next())
        return std::nullopt;
    return read_account(query);
}

// Returns the account and its hash from one query, so that the slow verify_password can run
// afterwards without touching the database connection, which Qt ties to the thread that opened it.
std::optional<StoredPassword> Store::stored_password(const QString &username)
{
    QSqlQuery query(m_db);
    query.prepare(
        QStringLiteral("SELECT id, username, quota, password_hash FROM users WHERE username = ?"));
    query.addBindValue(username.toLower());
    if (!query.exec() || !query.next())
        return std::nullopt;
    return StoredPassword {read_account(query), query.value(3).toString()};
}

bool Store::set_quota(const QString &username, qint64 quota)
{
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("UPDATE users SET quota = ? WHERE username = ?"));
    query.addBindValue(quota);
    query.addBindValue(username.toLower());
    // An UPDATE that matches no row still succeeds, so the row count is what reveals an unknown
    // username.
    return query.exec() && query.numRowsAffected() == 1;
}

// The returned text is the only place the secret appears in full, as just its hash is stored; it
// cannot be read back later. A failed insert gives a null string.
QString Store::issue_token(qint64 user_id, const QString &token_name)
{
    // "<row id>|<secret>": the id finds the row, the secret is checked
    // against its stored hash.
    const QString secret = random_token_text(40);
    QSqlQuery insert(m_db);
    insert.prepare(QStringLiteral(
        "INSERT INTO tokens (user_id, token_hash, name, created_at) VALUES (?, ?, ?, ?)"));
    insert.addBindValue(user_id);
    insert.addBindValue(QString::fromLatin1(token_hash(secret)));
    insert.addBindValue(token_name);
    insert.addBindValue(now_text());
    if (!insert.exec())
        return QString();
    return insert.lastInsertId().toString() + QLatin1Char('|') + secret;
}

std::optional<Account> Store::account_by_token(const QString &token)
{
    const qsizetype bar = token.indexOf(QLatin1Char('|'));
    // Rejects both a missing bar (-1) and an empty id (0). For "7|abc" the bar is at 1, the id is
    // 7 and the secret starts at index 2.
    if (bar <= 0)
        return std::nullopt;
    bool ok = false;
    const qint64 id = token.left(bar).toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("SELECT user_id, token_hash FROM tokens WHERE id = ?"));
    query.addBindValue(id);
    if (!query.exec() || !query.next())
        return std::nullopt;
    if (!constant_time_equal(query.value(1).toString().toLatin1(), token_hash(token.mid(bar + 1))))
        return std::nullopt;
    // A token whose user row is gone ends here with no account, as the tokens table does not
    // enforce the reference.
    return account_by_id(query.value(0).toLongLong());
}

// read_computer fetches these by position, 0 for id up to 13 for updated_at; a change in order or
// number has to be made in both places.
static const QString COMPUTER_COLUMNS = QStringLiteral(
    "id, user_id, name, uuid, maintenance, restic_username, restic_password, operating_system,"
    " client_version, last_backed_up_num_files, last_backed_up_size, last_backed_up_at,"
    " created_at, updated_at");

Computer Store::read_computer(const QSqlQuery &query) const
{
    Computer c;
    c.id = query.value(0).toLongLong();
    c.user_id = query.value(1).toLongLong();
    c.name = query.value(2).toString();
    c.uuid = query.value(3).toString();
    c.maintenance = query.value(4).toInt() != 0;
    c.restic_username = query.value(5).toString();
    c.restic_password = query.value(6).toString();
    c.operating_system = query.value(7).toString();
    c.client_version = query.value(8).toString();
    // toLongLong turns NULL into 0, so NULL is tested first and leaves the optional empty.
    if (!query.value(9).isNull())
        c.last_backed_up_num_files = query.value(9).toLongLong();
    if (!query.value(10).isNull())
        c.last_backed_up_size = query.value(10).toLongLong();
    c.last_backed_up_at = query.value(11).toString();
    c.created_at = query.value(12).toString();
    c.updated_at = query.value(13).toString();
    return c;
}

// Returns the row as stored, or nothing. On nothing, uuid_taken separates a duplicate uuid from a
// database failure.
std::optional<Computer> Store::create_computer(const Computer &computer, bool *uuid_taken)
{
    *uuid_taken = false;
    QSqlQuery check(m_db);
    // Deleted computers are deliberately not filtered out: their rows remain and the UNIQUE
    // constraint still covers their uuid, so the insert would fail anyway.
    check.prepare(QStringLiteral("SELECT 1 FROM computers WHERE uuid = ?"));
    check.addBindValue(computer.uuid);
    if (check.exec() && check.next()) {
        *uuid_taken = true;
        return std::nullopt;
    }
    const QString now = now_text();
    QSqlQuery insert(m_db);
    insert.prepare(QStringLiteral(
        "INSERT INTO computers (user_id, name, uuid, maintenance, restic_username, restic_password,"
        " operating_system, client_version, created_at, updated_at) VALUES (?, ?, ?, 0, ?, ?, ?, "
        "?, ?, ?)"));
    insert.addBindValue(computer.user_id);
    insert.addBindValue(text(computer.name));
    insert.addBindValue(text(computer.uuid));
    insert.addBindValue(text(computer.restic_username));
    insert.addBindValue(text(computer.restic_password));
    insert.addBindValue(text(computer.operating_system));
    insert.addBindValue(text(computer.client_version));
    insert.addBindValue(now);
    insert.addBindValue(now);
    if (!insert.exec())
        return std::nullopt;
    // Reading the row back gives the caller the new id, the timestamps and the column defaults
    // instead of its own input.
    return this->computer(insert.lastInsertId().toLongLong());
}

std::optional<Computer> Store::computer(qint64 id)
{
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("SELECT ") + COMPUTER_COLUMNS
                  + QStringLiteral(" FROM computers WHERE id = ? AND deleted = 0"));
    query.addBindValue(id);
    if (!query.exec() || !query.next())
        return std::nullopt;
    return read_computer(query);
}

std::optional<Computer> Store::computer_by_uuid(const QString &uuid)
{
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("SELECT ") + COMPUTER_COLUMNS
                  + QStringLiteral(" FROM computers WHERE uuid = ? AND deleted = 0"));
    query.addBindValue(uuid);
    if (!query.exec() || !query.next())
        return std::nullopt;
    return read_computer(query);
}

// Ids grow with each insert, so the list is in order of creation. A failed query gives the same
// empty list as a user without computers.
QList<Computer> Store::computers_of(qint64 user_id)
{
    QList<Computer> list;
    QSqlQuery query(m_db);
    query.prepare(
        QStringLiteral("SELECT ") + COMPUTER_COLUMNS
        + QStringLiteral(" FROM computers WHERE user_id = ? AND deleted = 0 ORDER BY id"));
    query.addBindValue(user_id);
    if (query.exec()) {
        while (query.next())
            list.append(read_computer(query));
    }
    return list;
}

// Overwrites all the listed columns, so c should start from a stored computer with only the wanted
// fields changed. Owner, uuid, credentials and the maintenance flag are left alone. True means the
// statement ran, even if no row has this id.
bool Store::save_computer_fields(const Computer &c)
{
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral(
        "UPDATE computers SET name = ?, operating_system = ?, client_version = ?,"
        " last_backed_up_num_files = ?, last_backed_up_size = ?, last_backed_up_at = ?,"
        " updated_at = ? WHERE id = ?"));
    query.addBindValue(text(c.name));
    query.addBindValue(text(c.operating_system));
    query.addBindValue(text(c.client_version));
    query.addBindValue(optional_value(c.last_backed_up_num_files));
    query.addBindValue(optional_value(c.last_backed_up_size));
    // An empty time is stored as NULL, which read_computer turns back into an empty string.
    query.addBindValue(c.last_backed_up_at.isEmpty() ? QVariant(QMetaType(QMetaType::QString))
                                                     : QVariant(c.last_backed_up_at));
    query.addBindValue(now_text());
    query.addBindValue(c.id);
    return query.exec();
}

// SQLite counts matched rows, not altered ones, so setting the flag to the value it already has
// still returns true; false means an unknown id or a failed statement.
bool Store::set_maintenance(qint64 id, bool maintenance)
{
    QSqlQuery query(m_db);
    query.prepare(
        QStringLiteral("UPDATE computers SET maintenance = ?, updated_at = ? WHERE id = ?"));
    query.addBindValue(maintenance ? 1 : 0);
    query.addBindValue(now_text());
    query.addBindValue(id);
    return query.exec() && query.numRowsAffected() == 1;
}

// The deleted = 0 condition lets only the first call for a computer return true and keeps a repeat
// from moving updated_at.
bool Store::mark_deleted(qint64 id)
{
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral(
        "UPDATE computers SET deleted = 1, updated_at = ? WHERE id = ? AND deleted = 0"));
    query.addBindValue(now_text());
    query.addBindValue(id);
    return query.exec() && query.numRowsAffected() == 1;
}

// Nothing makes restic usernames unique, so several computers may match. SQL narrows by username
// alone; the password is compared here, in constant time, rather than in the WHERE clause.
QList<Computer> Store::computers_with_credentials(const QString &username, const QString &password)
{
    QList<Computer> list;
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("SELECT ") + COMPUTER_COLUMNS
                  + QStringLiteral(" FROM computers WHERE restic_username = ? AND deleted = 0"));
    query.addBindValue(username);
    if (query.exec()) {
        while (query.next()) {
            Computer c = read_computer(query);
            if (constant_time_equal(c.restic_password.toUtf8(), password.toUtf8()))
                list.append(c);
        }
    }
    return list;
}

} // namespace devservice
