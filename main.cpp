// The program's entry point. The first-run dialogs and the main window join
// this start-up as they are built.
#include "util.h"

int main(int, char **)
{
    return 0;
}
