// The program's entry point: the local state is prepared, a second instance is
// refused, and the application object is created. The first-run dialogs and
// the main window join this start-up as they are built.
#include "application.h"
#include "config.h"
#include "crash.h"
#include "keyring.h"
#include "logger.h"
#include "startup.h"
#include "translator.h"
#include "util.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

using namespace corvane;

int main(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    // Preparation, before anything else runs.
    prepare_home();
    set_keyring_backend(KeyringBackend::System);
    init_config();
    init_log_level();
    init_translator();

    crash::init();
    Logger &logger = get_logger();
    const ParsedOptions parsed = parse_options(arguments);
    if (!parsed.ok) {
        std::fputs(qUtf8Printable(parsed.message), stderr);
        std::fputc('\n', stderr);
        return USAGE_EXIT_CODE;
    }
    if (is_alive()) {
        logger.debug(QStringLiteral("Application not started (already running)."));
        return 0;
    }
    logger.debug(QStringLiteral("Application started."));
    init_application_properties();
    Application application;
    logger.debug(QStringLiteral("Reload scripts:"));
    logger.debug(parsed.options.reload_scripts ? QStringLiteral("True") : QStringLiteral("False"));
    logger.debug(QStringLiteral("After reload_scripts"));
    std::fputs("corvane: this build has no windows yet; nothing more to do\n", stderr);
    return 0;
}
