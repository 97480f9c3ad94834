/*
 * Program entry: hands argc and argv unchanged to lib::run.
 */
#include "src/lib.hpp"

int main(int argc, char** argv) { lib::run(argc, argv); }
