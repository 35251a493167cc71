/*
 * Supplies ExServer objects when the list needs a new element.
 */
#include "server/ExServerList.h"
#include "server/ExServer.h"

ExServerList::ExServerList() {}

ExServerList::~ExServerList() {}

Meta* ExServerList::newElement() { return new ExServer(); }
