// The program's entry point: the local state is prepared, then start-up runs
// (corvane/gui/program.h).
#include "core/config.h"
#include "core/files.h"
#include "core/keyring.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/startup.h"
#include "core/translator.h"
#include "gui/program.h"

#include <QStringList>

using namespace corvane;

int main(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    // Preparation, before anything else runs.
    HomeTightening tightened;
    prepare_home(&tightened);
    set_keyring_backend(KeyringBackend::System);
    load_config_at_start();
    init_log_level();
    log_home_tightening(tightened);
    init_translator();

    return run_program(arguments);
}
