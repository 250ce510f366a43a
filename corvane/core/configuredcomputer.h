#pragma once

#include <QJsonObject>

#include <optional>

namespace corvane {

// The record of the computer that `computer_id` of section meta names, as the
// service holds it now; nothing when the service refused it or could not be
// reached. The unlock and prune workers find their repository through it.
std::optional<QJsonObject> fetch_configured_computer();

} // namespace corvane
