/*
 * Hands the arguments to process_main and exits with its status.
 */
#include "main/startup.hpp"

int main(int argc, char** argv) { return korvane::process_main(argc, argv); }
