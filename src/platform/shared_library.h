// Optional shared libraries (the line editor, the archive library), loaded
// the first time they are needed, so that a run that never needs one never
// pays for loading it and its own libraries. POSIX only: the Windows program
// links what it uses.
#ifndef QUORVEL_SHARED_LIBRARY_H
#define QUORVEL_SHARED_LIBRARY_H

#include <initializer_list>

// The first of `names` (sonames, most wanted first) that loads, or null
// when the system has none of them.
void* load_shared_library(std::initializer_list<const char*> names);

// The symbol `name` of a loaded library, as a pointer of type T; false when
// it has none.
void* shared_library_symbol(void* library, const char* name);
template <class T> bool find_symbol(void* library, const char* name, T& into)
{
    into = reinterpret_cast<T>(shared_library_symbol(library, name));
    return into != nullptr;
}

#endif
