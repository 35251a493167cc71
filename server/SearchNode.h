#pragma once
#include <cstdint>
#include "zqmin/string/zq_str.h"

class Meta;
class zq_file;

// One condition of a search expression. The kinds are the SN_ classes; a tree of
// them is matched against records, sent in the one wire form the index servers,
// the remote controller and the word filter share, and read back.
//
// Wire form, depth first, left before right (integers little-endian, strings as
// a u16 length and the bytes):
//   0 compound:        byte 0, byte operator, left node, right node
//   1 find string:     byte 1, string text
//   2 string tag:      byte 2, string value, string tag name
//   3 integer tag:     byte 3, u32 value, byte operator, string tag name
//   4 match all:       byte 4
class SearchNode {
public:
    enum Kind { COMPOUND = 0, FIND_STR = 1, STR_TAG = 2, INT_TAG = 3, MATCH_ALL = 4 };
    // A tree read from outside may nest at most this deep, so that no input can
    // exhaust the stack of the recursive operations.
    static constexpr int MAX_READ_DEPTH = 1000;
    // Texts read from the wire keep at most this many characters.
    static constexpr int MAX_TEXT = 200;

    explicit SearchNode(int nodeKind) : kind(nodeKind), readDepth(0) {}
    SearchNode(const SearchNode&) = delete;
    SearchNode& operator=(const SearchNode&) = delete;
    virtual ~SearchNode() {}

    virtual SearchNode* clone() = 0;
    virtual bool matches(Meta* record) = 0;
    // Splits a find string into words: the first goes to out, the rest become the
    // returned tree. May delete this node; the caller keeps the result instead.
    virtual SearchNode* splitWords(zq_str& out) {
        (void)out;
        return this;
    }
    virtual bool write(zq_file* out) = 0;
    // Fills the node from the bytes after its kind byte.
    virtual bool read(zq_file* in) = 0;
    virtual int wireSize() = 0;
    virtual void setText(const void* value) { (void)value; }
    virtual int weight() = 0;
    // Appends the node's readable form.
    virtual zq_str& toText(zq_str& out) = 0;

    int getKind() const { return kind; }

    // Reads a kind byte and the node it starts; null for an unknown kind, a failed
    // read or a tree nested deeper than MAX_READ_DEPTH. May raise zq_err on a
    // short read.
    static SearchNode* readNode(zq_file* in, int depth = 0);

protected:
    int kind;
    int readDepth;     // nesting of the node being read, for its children
};
