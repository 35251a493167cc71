#include <vector>

#include "zqmin/error/zq_error.h"
#include "zqmin/init/zq_global_order.h"

// The command line, program name first. Built before any application global so
// that those may read it from their constructors and destructors.
static std::vector<zq_str> arguments __attribute__((init_priority(ZQ_ORDER_ARGUMENTS)));

void zq_set_arguments(int count, char** values) {
    arguments.clear();
    for (int i = 0; i < count; i++) arguments.push_back(zq_str(values[i]));
}

void zq_get_arguments(std::vector<zq_str>& out) {
    out = arguments;
}
