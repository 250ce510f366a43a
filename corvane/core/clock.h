#pragma once
// The local wall clock, which tests replace.

#include <QDateTime>
#include <QString>

#include <functional>

namespace corvane {

// The local wall clock. Tests replace it to move across midnight or days; an
// empty function restores the real clock.
QDateTime now_local();
void set_clock(std::function<QDateTime()> clock);
// Today's local date in ISO form (YYYY-MM-DD).
QString today_iso();

} // namespace corvane
