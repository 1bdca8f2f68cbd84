// quenby: the terminal front end of the VM library. Every behaviour lives in
// VMController; this file only parses arguments and prints.
#include <cstdio>

int main(int argc, char** argv) {
    std::fprintf(stderr, "usage: quenby <command> [arguments]\n");
    return argc > 1 ? 1 : 0;
}
