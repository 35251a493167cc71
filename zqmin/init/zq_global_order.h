#pragma once

// The order in which the program's global objects are built before main runs;
// they are destroyed in the reverse order after it returns, so each may rely on
// those built before it. Every global is defined in the folder that declares
// it, with its place from this one list:
//
//     DLPool g_dlPool __attribute__((init_priority(ZQ_ORDER_DL_POOL)));
//
// The places keep the order whatever order the linker meets the folders' object
// files in. Every other static object of the program is built after all of these
// and destroyed before them. Places below 101 belong to the compiler's runtime.
//
// Not listed because they need no constructor (ready before any of these): the
// library's thread count, the special-tag table and the global interface
// pointers (user interfaces, the network gateway, the servant).
enum zq_global_order : int {
    // The foundation library.
    ZQ_ORDER_TCP_INITER = 101,
    ZQ_ORDER_ARGUMENTS,
    ZQ_ORDER_DEBUG_OUTPUT,
    // The application's globals.
    ZQ_ORDER_PROTOCOL_HOLDER,
    ZQ_ORDER_STRING_TABLE,
    ZQ_ORDER_XML_STRING_TABLE,
    ZQ_ORDER_IMPORT_MASTER,
    ZQ_ORDER_UPLOAD_POOL,
    ZQ_ORDER_TRANSFER_OPTIONS,
    ZQ_ORDER_TRANSFER_GATEWAY,
    ZQ_ORDER_TRANSFER_HANDLER,
    ZQ_ORDER_SOURCE_LIST,
    ZQ_ORDER_PARTNER_MANAGER,
    ZQ_ORDER_TEMP_NAME,
    ZQ_ORDER_MESSAGE_POOL,
    ZQ_ORDER_HASH_THREAD,
    ZQ_ORDER_FRIEND_LIST,
    ZQ_ORDER_DL_POOL,
    ZQ_ORDER_CLIENT_POOL,
    ZQ_ORDER_SERVER_SETTINGS,
    ZQ_ORDER_SERVER_GATEWAY,
    ZQ_ORDER_CLC_HANDLER,
    ZQ_ORDER_CON_CLIENT_APP,
    ZQ_ORDER_MESSAGE_Q,
    ZQ_ORDER_USER_LIST,
    ZQ_ORDER_CORE_OPTIONS,
    ZQ_ORDER_CORE_THREAD,
    ZQ_ORDER_CORE_HANDLER,
    ZQ_ORDER_XML_PARSER,
    ZQ_ORDER_ADMIN_SETTINGS,
};
