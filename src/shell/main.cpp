/*
 * Hands the process's arguments to quibbet::run and returns its exit code.
 */
#include "shell/shell.hpp"

int main(int argc, char** argv) { return quibbet::run(argc, argv); }
