/*
 * Turns a wire kind byte into the matching node and lets it read its own fields, deleting it on
 * failure.
 */
#include "server/SearchNode.h"

#include "server/SearchNodes.h"
#include "zqmin/file/zq_file.h"

SearchNode* SearchNode::readNode(zq_file* in, int depth) {
    if (depth > MAX_READ_DEPTH) return nullptr;
    SearchNode* node = nullptr;
    switch (in->read_8()) {
    case COMPOUND: node = new SN_Compound(); break;
    case FIND_STR: node = new SN_FindStr(); break;
    case STR_TAG: node = new SN_StrTagCompare(); break;
    case INT_TAG: node = new SN_IntTagCompare(); break;
    case MATCH_ALL: node = new SN_MatchAll(); break;
    default: return nullptr;
    }
    // Set before read, because a compound passes readDepth + 1 on; depth 1000 is still accepted,
    // 1001 is not.
    node->readDepth = depth;
    bool ok = false;
    try {
        ok = node->read(in);
    } catch (...) {
        delete node;
        throw;
    }
    if (!ok) {
        delete node;
        return nullptr;
    }
    return node;
}
