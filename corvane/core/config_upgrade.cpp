/*
 * Fills the gaps in a configuration with default values and leaves every key already present as it
 * is. upgrade_config works on the document it is given and only reports whether it added a key;
 * add_new_variables runs it on the shared configuration inside a transaction and saves when
 * something was added. Start-up calls upgrade_config directly for a damaged file, since it decides
 * itself whether to save.
 */
#include "core/config_upgrade.h"

#include "core/config.h"
#include "core/disks.h"
#include "core/logger.h"

namespace corvane {

bool upgrade_config(IniFile &c, Platform platform)
{
    bool changed = false;
    // Sets the outer flag as well as returning its own answer, so most calls below can ignore the
    // result.
    auto add_missing = [&](const QString &section, const char *key, const QString &value) {
        if (c.has_option(section, QLatin1String(key)))
            return false;
        c.set_text(section, QLatin1String(key), value);
        changed = true;
        return true;
    };
    const QString general = QStringLiteral("general");
    // A file without a general section gets one rather than failing at start.
    c.add_section(general);
    add_missing(general, "max_upload_kibs", QStringLiteral("0"));
    add_missing(general, "backup_connected_file_systems", QStringLiteral("No"));
    add_missing(general, "num_backup_threads", QStringLiteral("1"));
    add_missing(general, "use_cache", QStringLiteral("True"));
    add_missing(general, "cache_ttl_in_days", QStringLiteral("30"));
    add_missing(general, "cache_size_percent", QStringLiteral("15"));
    add_missing(general, "language", QStringLiteral("en"));
    const QString maintenance = QStringLiteral("maintenance");
    c.add_section(maintenance);
    add_missing(maintenance, "interval_days", QStringLiteral("7"));
    // A fixed date, whereas fresh_config takes today's.
    add_missing(maintenance, "date", QStringLiteral("2025-01-01"));

    // Keys every working file has. A file cut short (or edited) without them
    // would quietly stop the backups or back up nothing, so they get the values
    // a set-up writes.
    const QString schedule = QStringLiteral("Automatic");
    const QString inclusions = QStringLiteral("inclusions");
    const QString exclusions = QStringLiteral("exclusions");
    c.add_section(inclusions);
    c.add_section(exclusions);
    // For keys whose loss deserves a warning; a second run finds them present and logs nothing.
    auto restore = [&](const QString &section, const char *key, const QString &value) {
        if (add_missing(section, key, value))
            get_logger().warning(
                QStringLiteral("config.ini had no %1 in [%2]; it is set again to %3")
                    .arg(QLatin1String(key), section, quoted(value)));
    };
    restore(general, "backup_schedule", schedule);
    // The default is computed before the key is looked up, so Windows drives are listed even when
    // the paths exist.
    restore(inclusions, "paths",
            default_inclusions(
                platform, platform == Platform::Windows ? get_windows_drives() : QStringList()));
    restore(exclusions, "paths", default_exclusions(platform));
    return changed;
}

bool add_new_variables(Platform platform)
{
    bool changed = false;
    config().transaction([&changed, platform](IniFile &c) {
        changed = upgrade_config(c, platform);
        // With nothing added, config.ini is not rewritten.
        if (changed)
            save_config();
    });
    return changed;
}

} // namespace corvane
