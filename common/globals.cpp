// The common folder's global objects, each at its place in the program's order.
#include "common/records/UserList.h"
#include "common/strings/StringTable.h"
#include "common/strings/XMLStringTable.h"
#include "common/xml/XMLParser.h"
#include "zqmin/init/zq_global_order.h"

StringTable g_stringTable __attribute__((init_priority(ZQ_ORDER_STRING_TABLE)));
XMLStringTable g_xmlStringTable __attribute__((init_priority(ZQ_ORDER_XML_STRING_TABLE)));
UserList g_userList __attribute__((init_priority(ZQ_ORDER_USER_LIST)));
XMLParser g_xmlParser __attribute__((init_priority(ZQ_ORDER_XML_PARSER)));
