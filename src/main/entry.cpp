#include "main/main.hpp"

int main(int argc, char** argv) { return ks::run_main(argc, argv); }
