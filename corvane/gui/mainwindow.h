#pragma once
// Placeholder until the control panel lands: start-up creates it with
// first_time and shows it unless the program starts minimised.

#include <QMainWindow>

namespace corvane {

class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(bool first_time = false, QWidget *parent = nullptr);
};

} // namespace corvane
