#pragma once
// Accounts, user tokens and computer records in an SQLite file under the data
// folder, so that a restarted service knows everything it knew before.
// Passwords and user tokens are kept only as hashes.

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

#include <optional>

namespace devservice {

struct Account
{
    qint64 id = 0;
    QString username; // lower case
    qint64 quota = 0; // bytes
};

// An account with its stored password hash, for checking a password away from
// the thread that serves requests.
struct StoredPassword
{
    Account account;
    QString hash;
};

struct Computer
{
    qint64 id = 0;
    qint64 user_id = 0;
    QString name;
    QString uuid;
    bool maintenance = false;
    QString restic_username;
    QString restic_password;
    QString operating_system;
    QString client_version;
    std::optional<qint64> last_backed_up_num_files;
    std::optional<qint64> last_backed_up_size;
    QString last_backed_up_at; // empty: never
    QString created_at;
    QString updated_at;
};

class Store
{
public:
    Store() = default;
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    bool open(const QString &file_path, QString *error);

    // Creates the account or, when it exists, sets its password and quota
    // (quota < 0 keeps the stored one; a new account then gets DEFAULT_QUOTA).
    bool upsert_account(const QString &username, const QString &password, qint64 quota);
    std::optional<Account> account_by_name(const QString &username);
    std::optional<Account> account_by_id(qint64 id);
    std::optional<StoredPassword> stored_password(const QString &username);
    bool set_quota(const QString &username, qint64 quota);

    // A fresh user token "<id>|<secret>"; only its hash is stored.
    QString issue_token(qint64 user_id, const QString &token_name);
    std::optional<Account> account_by_token(const QString &token);

    // Fails (nullopt, *uuid_taken set) when the uuid is already used by any
    // record, deleted ones included.
    std::optional<Computer> create_computer(const Computer &computer, bool *uuid_taken);
    // Every lookup finds only records that are not deleted.
    std::optional<Computer> computer(qint64 id);
    std::optional<Computer> computer_by_uuid(const QString &uuid);
    QList<Computer> computers_of(qint64 user_id);
    // Writes every updatable field of `computer` (name, operating_system,
    // client_version, last_backed_up_*), stamping updated_at.
    bool save_computer_fields(const Computer &computer);
    bool set_maintenance(qint64 id, bool maintenance);
    bool mark_deleted(qint64 id);
    // Records that credentials may open the repository of: active records
    // whose restic user name and password are these.
    QList<Computer> computers_with_credentials(const QString &username, const QString &password);

    static constexpr qint64 DEFAULT_QUOTA = qint64(10) * 1024 * 1024 * 1024;

    // Both take tens of milliseconds and are safe on any thread.
    static QString hash_password(const QString &password);
    static bool verify_password(const QString &password, const QString &stored);
    // Checked for names without an account, so that they cost what known ones do.
    static const QString &decoy_password_hash();

private:
    Computer read_computer(const class QSqlQuery &query) const;
    QString m_connection;
    QSqlDatabase m_db;
};

// `length` letters and digits from the system's random source, for tokens.
QString random_token_text(int length);

// Compares without leaking, through timing, how long the common prefix is.
bool constant_time_equal(const QByteArray &a, const QByteArray &b);

} // namespace devservice
