#include "mainwindow.h"

namespace corvane {

MainWindow::MainWindow(bool, QWidget *parent)
    : QMainWindow(parent)
{
}

} // namespace corvane
