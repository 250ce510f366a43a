#pragma once
// The program's application object.

#include <QApplication>

namespace corvane {

// The toolkit application without the process's own arguments (they are the
// program's, parsed at start-up), in the Fusion style, and kept running in the
// tray when its last window closes.
class Application : public QApplication
{
    Q_OBJECT
public:
    Application();
};

} // namespace corvane
