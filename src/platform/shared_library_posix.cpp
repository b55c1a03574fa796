// Optional shared libraries at POSIX: dlopen, each library's symbols kept to
// itself (RTLD_LOCAL), every symbol bound at once (RTLD_NOW) so that a
// library that lacks one is refused when it is loaded, not when it is called.
#include "platform/shared_library.h"

#include <dlfcn.h>

void* load_shared_library(std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL))
            return library;
    return nullptr;
}

void* shared_library_symbol(void* library, const char* name)
{
    return library ? dlsym(library, name) : nullptr;
}
