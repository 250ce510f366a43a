/*
 * Passes the computer id from the configuration to the api layer, together with the text for a
 * failed request.
 */
#include "core/configuredcomputer.h"

#include "core/api.h"
#include "core/config.h"

namespace corvane {

std::optional<QJsonObject> fetch_configured_computer()
{
    return api::fetch_computer_or_log(
        config().get_or(QStringLiteral("meta"), QStringLiteral("computer_id")),
        QStringLiteral("Could not get the computer: response code = "));
}

} // namespace corvane
