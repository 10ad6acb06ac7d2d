/* Prints the argument count it was given: tells the tests what the kernel
 * makes of an exec with an empty argument vector. */
#include <cstdio>

int main(int argc, char **)
{
    std::printf("%d\n", argc);
    return 0;
}
