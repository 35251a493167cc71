/*
 * Gives the shared client pool pointer its one definition, starting as null.
 */
#include "download/ClientPool.h"

ClientPool* g_clientPool = nullptr;
