// The program's entry: the foundation library runs the application main.
#include "app/app_main.h"
#include "zqmin/entry/zq_entry.h"

int main(int argc, char** argv) { return zq_run_main(argc, argv, app_main); }
