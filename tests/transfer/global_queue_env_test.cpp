// Links the end-of-tests discard of the program queue into this test program.
#include "tests/download/global_queue_env.h"
