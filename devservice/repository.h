#pragma once
// Repository storage speaking restic's REST backend protocol under /repo/.
// A repository's address is /repo/<uuid>/ with the computer record's two-level
// uuid ("user/name"); on disk it lives in repos/<record id>/ so that nothing a
// client sends ever becomes part of a file path.

#include "devservice/httpserver.h"
#include "devservice/store.h"

namespace devservice {

class RepositoryStorage
{
public:
    RepositoryStorage(Store *store, const QString &data_dir);

    HttpResponse handle(HttpRequest &request);
    // The answer that refuses the request from its head alone (credentials,
    // repository), or nothing when it may go on.
    std::optional<HttpResponse> refusal(const HttpRequest &request);

    // Bytes stored in the repository of a computer record.
    qint64 used_bytes(qint64 computer_id) const;
    void remove_repository(qint64 computer_id);
    QString repository_dir(qint64 computer_id) const;

private:
    struct Target
    {
        Computer computer;
        QStringList rest; // the path below the repository, decoded
    };
    // The repository a request is for when its credentials may open it;
    // otherwise the refusal.
    std::optional<HttpResponse> authorize(const HttpRequest &request, Target *target);
    HttpResponse handle_object(HttpRequest &request, const QString &dir, const QString &type,
                               const QString &name);
    HttpResponse list(const HttpRequest &request, const QString &dir, const QString &type);

    Store *m_store;
    QString m_repos_dir;
};

} // namespace devservice
