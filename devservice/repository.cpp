/*
 * Serves backup repositories over HTTP, each kept in a directory named by its computer's record
 * id. authorize() comes first and turns the path and the Basic credentials into a Target or a
 * refusal; handle() then creates the repository, lists one object type or passes a single object
 * on to handle_object(). refusal() runs the same check on its own, so a request can be turned down
 * without touching any object. handle_object() relies on handle() having checked the object name
 * before it becomes part of a path. Nothing about a repository is cached in memory: answers come
 * from the disk and the store.
 */
#include "devservice/repository.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUrl>

#include <cstdio>

namespace devservice {

namespace {

const QByteArray CONTENT_TYPE_V2 = "application/vnd.x.restic.rest.v2";
// These are also the directories a create request makes. "config" is absent because it is a single
// file, not a directory of objects.
const QStringList OBJECT_TYPES
    = {QStringLiteral("data"), QStringLiteral("keys"), QStringLiteral("locks"),
       QStringLiteral("snapshots"), QStringLiteral("index")};

// Upper-case hex digits are refused, so one digest cannot be stored under two spellings. list()
// uses the same test to skip files that are not objects.
bool valid_object_name(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{64}$"));
    return pattern.match(name).hasMatch();
}

HttpResponse unauthorized()
{
    HttpResponse response = HttpResponse::plain(401, "authentication required\n");
    // HTTP wants a challenge with a 401, and some clients send their credentials only after seeing
    // one.
    response.set_header("WWW-Authenticate", "Basic realm=\"corvane-devservice\"");
    return response;
}

// Checks the Basic credentials; empty name on a missing or malformed header.
QPair<QString, QString> basic_credentials(const HttpRequest &request)
{
    const QByteArray header = request.header("authorization");
    if (!header.startsWith("Basic "))
        return {};
    const QByteArray decoded = QByteArray::fromBase64(header.mid(6).trimmed());
    // The first colon separates the two, so a password may contain more of them: "ann:a:b" gives
    // "ann" and "a:b". A colon at position 0 would mean an empty name and counts as malformed.
    const qsizetype colon = decoded.indexOf(':');
    if (colon <= 0)
        return {};
    return {QString::fromUtf8(decoded.left(colon)), QString::fromUtf8(decoded.mid(colon + 1))};
}

struct ByteRange
{
    qint64 offset = 0;
    qint64 length = 0;
    bool partial = false;
    bool satisfiable = true;
};

// Single "bytes=" ranges as restic sends them (first-last, first-, -suffix).
// Anything else is ignored and the whole object is sent, as HTTP allows.
ByteRange parse_range(const QByteArray &header, qint64 size)
{
    // This default covers the whole object and is what a header that cannot be used falls back to.
    ByteRange range {0, size, false, true};
    if (!header.startsWith("bytes=") || header.contains(','))
        return range;
    const QByteArray spec = header.mid(6).trimmed();
    const qsizetype dash = spec.indexOf('-');
    if (dash < 0)
        return range;
    const QByteArray first_text = spec.left(dash).trimmed();
    const QByteArray last_text = spec.mid(dash + 1).trimmed();
    bool ok_first = true, ok_last = true;
    // -1 stands for a bound left out. With size 1000, "0-99" gives offset 0 and length 100, "900-"
    // gives 900 and 100, and "-100" also gives 900 and 100.
    qint64 first = first_text.isEmpty() ? -1 : first_text.toLongLong(&ok_first);
    qint64 last = last_text.isEmpty() ? -1 : last_text.toLongLong(&ok_last);
    if (!ok_first || !ok_last || (first < 0 && last < 0)
        || (first >= 0 && last >= 0 && last < first))
        return range;
    range.partial = true;
    if (first < 0) { // the last `last` bytes
        // A suffix of zero bytes selects nothing, which is a 416 and not a full answer.
        if (last == 0) {
            range.satisfiable = false;
            return range;
        }
        // A suffix longer than the object is cut to all of it: size 50 with "-100" starts at 0,
        // not at -50.
        first = qMax<qint64>(0, size - last);
        last = size - 1;
    } else if (last < 0 || last >= size) {
        last = size - 1;
    }
    // This also catches an empty object, where no start lies below size 0.
    if (first >= size) {
        range.satisfiable = false;
        return range;
    }
    range.offset = first;
    range.length = last - first + 1;
    return range;
}

// Walks the whole tree on each call, so the cost grows with the number of files. A directory that
// does not exist yields 0.
qint64 tree_size(const QString &dir)
{
    qint64 total = 0;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

} // namespace

RepositoryStorage::RepositoryStorage(Store *store, const QString &data_dir)
    : m_store(store)
    , m_repos_dir(data_dir + QStringLiteral("/repos"))
{
    QDir().mkpath(m_repos_dir);
}

QString RepositoryStorage::repository_dir(qint64 computer_id) const
{
    return m_repos_dir + QLatin1Char('/') + QString::number(computer_id);
}

qint64 RepositoryStorage::used_bytes(qint64 computer_id) const
{
    return tree_size(repository_dir(computer_id));
}

void RepositoryStorage::remove_repository(qint64 computer_id)
{
    QDir(repository_dir(computer_id)).removeRecursively();
}

// Fills target only for the caller's use on success; on a refusal rest may already be set, but
// computer is not. The answers differ on purpose: 401 for credentials that do not fit, 403 for a
// repository of another account, 404 only inside the caller's own account.
std::optional<HttpResponse> RepositoryStorage::authorize(const HttpRequest &request, Target *target)
{
    // /repo/<user>/<name>/<rest...>
    const QList<QByteArray> raw = request.path.split('/');
    // The leading slash makes raw[0] empty: "/repo/ann/pc/keys" splits into "", "repo", "ann",
    // "pc", "keys". Splitting before decoding keeps an escaped slash inside its own part.
    if (raw.size() < 4 || raw[1] != "repo")
        return HttpResponse::plain(404, "not found\n");
    const QString uuid
        = QUrl::fromPercentEncoding(raw[2]) + QLatin1Char('/') + QUrl::fromPercentEncoding(raw[3]);
    for (qsizetype i = 4; i < raw.size(); ++i)
        target->rest.append(QUrl::fromPercentEncoding(raw[i]));
    // "/repo/ann/pc/" leaves one empty part at the end; dropping it makes the address with and
    // without the slash mean the same, an empty rest.
    if (!target->rest.isEmpty() && target->rest.last().isEmpty())
        target->rest.removeLast();

    const auto [user, password] = basic_credentials(request);
    if (user.isEmpty())
        return unauthorized();
    // One pair of credentials can match several computer records, so the requested one is looked
    // for in the whole list below.
    const QList<Computer> allowed = m_store->computers_with_credentials(user, password);
    if (allowed.isEmpty())
        return unauthorized();
    const auto computer = m_store->computer_by_uuid(uuid);
    if (!computer) {
        // Only this account's own name space may be probed.
        const auto owner = m_store->account_by_name(uuid.section(QLatin1Char('/'), 0, 0));
        if (owner && owner->id == allowed.first().user_id)
            return HttpResponse::plain(404, "no such repository\n");
        return HttpResponse::plain(403, "forbidden\n");
    }
    bool may = false;
    for (const Computer &c : allowed)
        may = may || c.id == computer->id;
    // The credentials are valid but belong to another computer. Within the same account that is a
    // 401, as other credentials would open it; across accounts it is a 403.
    if (!may) {
        bool same_account = false;
        for (const Computer &c : allowed)
            same_account = same_account || c.user_id == computer->user_id;
        return same_account ? unauthorized() : HttpResponse::plain(403, "forbidden\n");
    }
    target->computer = *computer;
    return std::nullopt;
}

// Only the verdict matters here, so the target is thrown away; handle() authorizes again for
// itself.
std::optional<HttpResponse> RepositoryStorage::refusal(const HttpRequest &request)
{
    Target target;
    return authorize(request, &target);
}

HttpResponse RepositoryStorage::handle(HttpRequest &request)
{
    Target target;
    if (auto refused = authorize(request, &target))
        return std::move(*refused);
    const QStringList &rest = target.rest;
    const QString dir = repository_dir(target.computer.id);
    const QByteArray &method = request.method;
    if (rest.isEmpty()) {
        // Creating works without an existing directory, which is why it is dealt with before the
        // isDir() check. mkpath() succeeds on directories already there, so a repeated create
        // answers 200 and leaves stored objects alone.
        if (method == "POST"
            && request.query.queryItemValue(QStringLiteral("create")) == QLatin1String("true")) {
            bool ok = true;
            // mkpath() stands before "&& ok" so that the remaining directories are still tried
            // after one has failed.
            for (const QString &type : OBJECT_TYPES)
                ok = QDir().mkpath(dir + QLatin1Char('/') + type) && ok;
            return ok ? HttpResponse::plain(200, "")
                      : HttpResponse::plain(500, "cannot create the repository\n");
        }
        return HttpResponse::plain(405, "method not allowed\n");
    }
    if (!QFileInfo(dir).isDir())
        return HttpResponse::plain(404, "no such repository\n");
    if (rest.size() == 1 && rest[0] == QLatin1String("config"))
        return handle_object(request, dir, QStringLiteral("config"), QString());
    // "config/x" ends here too, because "config" is not among the object types.
    if (!OBJECT_TYPES.contains(rest[0]) || rest.size() > 2)
        return HttpResponse::plain(404, "not found\n");
    if (rest.size() == 1) {
        if (method != "GET" && method != "HEAD")
            return HttpResponse::plain(405, "method not allowed\n");
        return list(request, dir, rest[0]);
    }
    // A name that passes holds no slash or dot, so handle_object() can append it to a path without
    // leaving the repository.
    if (!valid_object_name(rest[1]))
        return HttpResponse::plain(400, "invalid object name\n");
    return handle_object(request, dir, rest[0], rest[1]);
}

HttpResponse RepositoryStorage::list(const HttpRequest &request, const QString &dir,
                                     const QString &type)
{
    const bool v2 = request.header("accept").contains(CONTENT_TYPE_V2);
    QJsonArray entries;
    // Only data objects sit one level deeper, in directories named by their first two digits; the
    // other types are flat. A missing directory simply gives an empty list.
    QDirIterator it(dir + QLatin1Char('/') + type, QDir::Files,
                    type == QLatin1String("data") ? QDirIterator::Subdirectories
                                                  : QDirIterator::NoIteratorFlags);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (!valid_object_name(info.fileName()))
            continue;
        // The newer format carries sizes and is sent only when the client's Accept header names
        // it; otherwise the entries are bare name strings.
        if (v2)
            entries.append(QJsonObject {{QStringLiteral("name"), info.fileName()},
                                        {QStringLiteral("size"), info.size()}});
        else
            entries.append(info.fileName());
    }
    HttpResponse response = HttpResponse::json(200, QJsonDocument(entries));
    response.set_header("Content-Type",
                        v2 ? CONTENT_TYPE_V2 : QByteArray("application/vnd.x.restic.rest.v1"));
    return response;
}

// An empty name means the path ends at type, which is how the config file is addressed. The
// request is not const because storing a body file takes that file away from it.
HttpResponse RepositoryStorage::handle_object(HttpRequest &request, const QString &dir,
                                              const QString &type, const QString &name)
{
    QString path = dir + QLatin1Char('/') + type;
    if (!name.isEmpty()) {
        // A data object "ab12..." is stored as data/ab/ab12..., which keeps single directories
        // small. The listing has to descend to match.
        if (type == QLatin1String("data"))
            path += QLatin1Char('/') + name.left(2);
        path += QLatin1Char('/') + name;
    }
    const QByteArray &method = request.method;
    if (method == "HEAD" || method == "GET") {
        const QFileInfo info(path);
        if (!info.isFile())
            return HttpResponse::plain(404, "not found\n");
        // HEAD and GET build the same response here, so their headers agree.
        const ByteRange range = parse_range(request.header("range"), info.size());
        if (!range.satisfiable) {
            HttpResponse response = HttpResponse::plain(416, "range not satisfiable\n");
            response.set_header("Content-Range", "bytes */" + QByteArray::number(info.size()));
            return response;
        }
        HttpResponse response;
        response.status = range.partial ? 206 : 200;
        response.set_header("Content-Type", "application/octet-stream");
        response.set_header("Accept-Ranges", "bytes");
        if (range.partial)
            response.set_header("Content-Range",
                                "bytes " + QByteArray::number(range.offset) + '-'
                                    + QByteArray::number(range.offset + range.length - 1) + '/'
                                    + QByteArray::number(info.size()));
        response.file_path = path;
        response.file_offset = range.offset;
        response.file_length = range.length;
        return response;
    }
    if (method == "POST") {
        // Every object but the config is named by the SHA-256 of its content;
        // a body that does not match was damaged on the way.
        if (!name.isEmpty() && request.body_sha256_hex != name.toLatin1())
            return HttpResponse::plain(400, "content does not match the object name\n");
        // Create makes no two-digit directories below data, so the first object with a given
        // prefix makes its own here.
        if (!QDir().mkpath(QFileInfo(path).path()))
            return HttpResponse::plain(500, "cannot store the object\n");
        if (!request.body_file.isEmpty()) {
            // rename(2) replaces atomically: a reader sees the old or the new object, never half.
            if (std::rename(QFile::encodeName(request.body_file).constData(),
                            QFile::encodeName(path).constData())
                != 0)
                return HttpResponse::plain(500, "cannot store the object\n");
            // The file has become the object, so the request must no longer name it as its own.
            request.body_file.clear();
        } else {
            // QSaveFile writes to a temporary file and replaces the target in commit(), so a
            // failed write leaves an earlier object as it was.
            QSaveFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(request.body) != request.body.size()
                || !file.commit())
                return HttpResponse::plain(500, "cannot store the object\n");
        }
        return HttpResponse::plain(200, "");
    }
    if (method == "DELETE") {
        // Checked apart from the removal so that an absent object gives 404 and a failed removal
        // 500.
        if (!QFileInfo(path).isFile())
            return HttpResponse::plain(404, "not found\n");
        if (!QFile::remove(path))
            return HttpResponse::plain(500, "cannot remove the object\n");
        return HttpResponse::plain(200, "");
    }
    return HttpResponse::plain(405, "method not allowed\n");
}

} // namespace devservice
