#include "shell.hpp"

int main(int argc, char** argv) { return fakton::desktop::run(argc, argv); }
