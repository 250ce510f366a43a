// Sanitizer settings shared by every fuzz target.
//
// AddressSanitizer keeps the call stack of every allocation, for its reports,
// in a table that is never emptied. Its fast unwinder follows frame pointers,
// and Qt is built without them: past the first two frames a stack taken inside
// Qt is made of whatever the registers held, so nearly every input added new
// "stacks" (about two per input, ~850 MB and 40% of the speed after four
// million inputs). Two frames, the allocating function and its caller, are what
// stays true; with them the table stops growing.
extern "C" const char *__asan_default_options()
{
    return "malloc_context_size=2";
}
