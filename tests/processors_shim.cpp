// The C library's count of processors, given instead by the environment, so
// that a test runs the program as a machine of that many processors would
// (preloaded with LD_PRELOAD: the standard library's
// std::thread::hardware_concurrency() asks get_nprocs()). Where
// QUORVEL_TEST_PROCESSORS_ASKED names a file, it is made when the count is
// asked, so that the test knows the stand-in was used.
#include <cstdio>
#include <cstdlib>

namespace {

int processors()
{
    if (const char* asked = std::getenv("QUORVEL_TEST_PROCESSORS_ASKED"); asked && *asked)
        if (std::FILE* f = std::fopen(asked, "w"))
            std::fclose(f);
    const char* given = std::getenv("QUORVEL_TEST_PROCESSORS");
    const int n = given ? std::atoi(given) : 0;
    return n > 0 ? n : 1;
}

} // namespace

extern "C" int get_nprocs()
{
    return processors();
}

extern "C" int get_nprocs_conf()
{
    return processors();
}
