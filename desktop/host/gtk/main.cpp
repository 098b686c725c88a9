/*
 * Hands the process's arguments to app_main and returns its exit code.
 */
#include "desktop/host/gtk/app.hpp"

int main(int argc, char** argv) { return korva::app_main(argc, argv); }
