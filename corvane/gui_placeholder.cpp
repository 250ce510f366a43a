// Keeps corvane_gui a valid library while it has no windows of its own yet.
namespace corvane {
int gui_library_anchor = 0;
} // namespace corvane
