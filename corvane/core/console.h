#pragma once
// The lines the program prints to standard output.

#include <QString>

#include <functional>

namespace corvane {

// Prints one line to standard output (UTF-8) and flushes it.
void print_line(const QString &line);
// Sends print_line's lines elsewhere (tests capture them); an empty function
// goes back to standard output.
void set_print_sink(std::function<void(const QString &)> sink);

} // namespace corvane
