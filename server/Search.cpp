/*
 * Holds one search tree and forwards writing, reading, matching and printing to its root node.
 */
#include "server/Search.h"

#include "server/SearchNode.h"
#include "server/SearchNodes.h"
#include "zqmin/error/zq_error.h"

Search::Search() : text(""), root(nullptr) {}

Search::~Search() { delete root; }

void Search::reset() {
    delete root;
    root = nullptr;
    text = "";
}

void Search::takeFrom(Search& other) {
    // Moving onto itself must stop here, since the reset below would delete the very tree to be
    // moved.
    if (&other == this) return;
    reset();
    root = other.root;
    text = other.text;
    // Only one Search may own the tree, or both destructors would delete it.
    other.root = nullptr;
    other.text = "";
}

void Search::addTerm(SearchNode* node, int op) {
    if (!node) return;
    root = root ? new SN_Compound(op, root, node) : node;
}

bool Search::write(zq_file* out) { return root && root->write(out); }

bool Search::read(zq_file* in) {
    reset();
    try {
        root = SearchNode::readNode(in);
    } catch (const zq_err&) {
        root = nullptr;
    }
    return root != nullptr;
}

int Search::wireSize() { return root ? root->wireSize() : 0; }

bool Search::matchesRecord(Meta* record) {
    if (!root) return true;
    return record && root->matches(record);
}

const char* Search::normalise() {
    // Splits only while the text is empty, so a second call takes no further word.
    if (text.is_empty() && root) root = root->splitWords(text);
    if (!root) root = new SN_MatchAll();
    return text.c_str();
}

zq_str& Search::toText(zq_str& out) {
    out.append("search( ");
    if (root) root->toText(out);
    out.append(" )");
    return out;
}
