#include "quorvel.h"

#include <iostream>
#include <new>

int main()
{
    try {
        quorvel Mydem;
    } catch (const quorvel::failure& stop) {
        std::cout.flush();
        std::cerr << "quorvel: " << stop.what() << '\n';
        return 1;
    } catch (const std::bad_alloc&) {
        std::cout.flush();
        std::cerr << "quorvel: out of memory\n";
        return 1;
    }
    return 0;
}
