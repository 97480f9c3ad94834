#include "src/lib.hpp"

int main() { lib::run(); }
