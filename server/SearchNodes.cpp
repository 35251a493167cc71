/*
 * Evaluates, copies, serialises and prints the kinds of search condition. Compounds own two
 * children and combine their results, the string and integer kinds test a record's tags, and
 * match-all accepts anything. Writing puts out a kind byte and then the fields;
 * SearchNode::readNode consumes that byte before it calls read, so write, read and wireSize must
 * change together. Splitting words may delete nodes, so a caller must go on with the returned
 * pointer. File errors become a false result when writing but pass up to the caller when reading.
 */
#include "server/SearchNodes.h"

#include <vector>

#include "common/meta/Meta.h"
#include "common/meta/MetaTag.h"
#include "common/output/UIGateway.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/file/zq_file.h"

namespace {

void printUnknown(const char* text) {
    if (g_uiGateway) g_uiGateway->print("%s\n", text);
}

// Runs a writer; a failure of the file layer (a short write or a raised zq_err)
// is a false result.
template <class Body> bool writeGuarded(Body body) {
    try {
        // Only zq_err turns into false; any other exception passes through to the caller.
        return body();
    } catch (const zq_err&) {
        return false;
    }
}

bool writeString(zq_file* out, const zq_str& text) {
    // The constant true lets this call stand in the writers' && chains; a raised zq_err is caught
    // by writeGuarded around them.
    zq_write_string(text.c_str(), out);
    return true;
}

// The text value of a tag, or null for another kind or a tag without text.
const char* textOf(MetaTag* tag) {
    if (tag->getType() != MetaTag::TYPE_STRING) return nullptr;
    return static_cast<const char*>(tag->value());
}

}  // namespace

// ---- SN_Compound ------------------------------------------------------------

SN_Compound::SN_Compound() : SearchNode(COMPOUND), left(nullptr), right(nullptr), op(AND) {}

// Takes ownership of both children. Either may be null, as clone passes null on for a missing
// child.
SN_Compound::SN_Compound(int oper, SearchNode* l, SearchNode* r)
    : SearchNode(COMPOUND), left(l), right(r), op(oper) {}

SN_Compound::~SN_Compound() {
    // Each compound below gives up its children before it is deleted, so the
    // tree goes without recursion however deep it is.
    std::vector<SearchNode*> pending;
    // Missing children are skipped here and below, so the loop can use each pending pointer
    // unchecked.
    if (left) pending.push_back(left);
    if (right) pending.push_back(right);
    left = right = nullptr;
    while (!pending.empty()) {
        SearchNode* node = pending.back();
        pending.pop_back();
        if (node->getKind() == COMPOUND) {
            // The cast relies on the kind COMPOUND being given to SN_Compound objects alone.
            SN_Compound* compound = static_cast<SN_Compound*>(node);
            if (compound->left) pending.push_back(compound->left);
            if (compound->right) pending.push_back(compound->right);
            compound->left = compound->right = nullptr;
        }
        delete node;
    }
}

// Copies the whole tree recursively, so the copy shares no node with this one and can be deleted
// independently.
SearchNode* SN_Compound::clone() {
    return new SN_Compound(op, left ? left->clone() : nullptr, right ? right->clone() : nullptr);
}

bool SN_Compound::matches(Meta* record) {
    // An explicit stack of the compounds being evaluated; value carries the result
    // of the child that finished last.
    enum Stage { START, AFTER_LEFT, AFTER_RIGHT };
    // The left result is kept in the frame because evaluating the right child overwrites value,
    // and XOR needs both.
    struct Frame {
        SN_Compound* node;
        Stage stage;
        bool left;
    };
    std::vector<Frame> stack;
    stack.push_back({this, START, false});
    bool value = false;
    while (!stack.empty()) {
        // This reference is good only until the next push_back, which may move the frames. The
        // stage is therefore updated before a child is pushed, and the frame is fetched again on
        // each round.
        Frame& frame = stack.back();
        SN_Compound* node = frame.node;
        SearchNode* next = nullptr;
        if (frame.stage == START) {
            // Reading accepts any operator byte, so an unknown one is caught here. It makes this
            // compound false without evaluating either child.
            if (node->op < AND || node->op > NOT_AND) {
                printUnknown("Unknown Operation in Search");
                value = false;
                stack.pop_back();
                continue;
            }
            frame.stage = AFTER_LEFT;
            next = node->left;
        } else if (frame.stage == AFTER_LEFT) {
            frame.left = value;
            bool needRight;
            // The right child is evaluated only if the left result leaves the answer open. AND_NOT
            // means left and not right, so a false left settles it; NOT_AND means not left, but
            // right, so a true left settles it.
            switch (node->op) {
            case AND: needRight = value; break;
            case OR: needRight = !value; break;
            case AND_NOT: needRight = value; break;
            case XOR: needRight = true; break;
            default: needRight = !value; break;   // NOT_AND
            }
            if (!needRight) {
                value = node->op == OR;           // OR with a true left; false otherwise
                stack.pop_back();
                continue;
            }
            frame.stage = AFTER_RIGHT;
            next = node->right;
        } else {
            // The left result is already known to fit here, so AND, OR and NOT_AND simply take the
            // right one. With a true left and a false right, AND_NOT gives true and XOR gives
            // true; with both true, both give false.
            bool l = frame.left;
            bool r = value;
            switch (node->op) {
            case AND: value = r; break;
            case OR: value = r; break;
            case AND_NOT: value = !r; break;
            case XOR: value = l != r; break;
            default: value = r; break;            // NOT_AND
            }
            stack.pop_back();
            continue;
        }
        // A missing child counts as not matching.
        if (!next) {
            // The operator still applies to this false: AND_NOT with a true left and no right
            // child matches.
            value = false;
        } else if (next->getKind() == COMPOUND) {
            stack.push_back({static_cast<SN_Compound*>(next), START, false});
        } else {
            value = next->matches(record);
        }
    }
    // The frame of the starting compound is popped last, so value now holds the result of the
    // whole tree.
    return value;
}

// Takes the first word from the left side, or from the right if the left yields none. For a tag
// condition AND "red green", the left returns itself, the right puts "red" in out and comes back
// as "green", and the tag condition AND "green" remains. Other operators stay whole, because
// taking a word out of them would change what they mean.
SearchNode* SN_Compound::splitWords(zq_str& out) {
    if (op != AND) return this;
    SearchNode* newLeft = left ? left->splitWords(out) : nullptr;
    if (!newLeft) {
        SearchNode* keep = right;
        // Both pointers are cleared before the delete: the left child is already gone, and the
        // right one is handed to the caller, so the destructor must touch neither.
        left = right = nullptr;
        delete this;
        return keep;
    }
    // Stored at once, since the old left node may have been deleted and replaced.
    left = newLeft;
    // A word has been found on the left, so the right side keeps all of its words.
    if (!out.is_empty()) return this;
    SearchNode* newRight = right ? right->splitWords(out) : nullptr;
    if (!newRight) {
        SearchNode* keep = left;
        // The right child was used up, so the left one alone replaces this compound; clearing the
        // pointers keeps it alive through the delete.
        left = right = nullptr;
        delete this;
        return keep;
    }
    right = newRight;
    return this;
}

bool SN_Compound::write(zq_file* out) {
    // Checked before the first byte, because the wire form has no way to express a missing child.
    if (!left || !right) return false;
    bool ok = writeGuarded([&] { return out->write_8(COMPOUND) == 1 && out->write_8(static_cast<uint8_t>(op)) == 1; });
    bool leftOk = ok && left->write(out);
    return leftOk && right->write(out);
}

// Each child is stored in its member as soon as it is read. If the right one then fails or raises,
// readNode deletes this node and the left child goes with it.
bool SN_Compound::read(zq_file* in) {
    op = in->read_8();
    left = readNode(in, readDepth + 1);
    if (!left) return false;
    right = readNode(in, readDepth + 1);
    return right != nullptr;
}

// Two bytes for kind and operator plus both children: find "abc" (6) and an integer tag named
// "size" (12) make 20. An incomplete compound counts 0, matching write, which refuses it.
int SN_Compound::wireSize() {
    if (!left || !right) return 0;
    return left->wireSize() + right->wireSize() + 2;
}

// A string tag condition joined with a find string weighs 3 + 10 = 13.
int SN_Compound::weight() { return (left ? left->weight() : 0) + (right ? right->weight() : 0); }

zq_str& SN_Compound::toText(zq_str& out) {
    static const char OPERATORS[] = "&|!x";
    out.append(" ( ");
    if (left) left->toText(out);
    // The operator indexes the four characters, so NOT_AND and unknown values must not reach the
    // array; they print as two spaces. A tag a with value b AND "red" prints as " ( a=b & red ) ".
    if (op >= AND && op <= XOR) {
        char middle[4] = {' ', OPERATORS[op], ' ', 0};
        out.append(middle);
    } else {
        out.append("  ");
    }
    if (right) right->toText(out);
    out.append(" ) ");
    return out;
}

// ---- SN_FindStr ---------------------------------------------------------------

SN_FindStr::SN_FindStr() : SearchNode(FIND_STR), text("") {}

SN_FindStr::SN_FindStr(const char* t) : SearchNode(FIND_STR), text(t ? t : "") { text.to_lower(); }

SearchNode* SN_FindStr::clone() { return new SN_FindStr(text.c_str()); }

bool SN_FindStr::matches(Meta* record) { return record->textContains(text.c_str()); }

// Turns "red green blue" into out = "red" and the tree "blue" AND "green": each later word is put
// to the left of what has been built. A single word leaves a null result, and a blank text leaves
// out unchanged as well.
SearchNode* SN_FindStr::splitWords(zq_str& out) {
    char word[256];
    SearchNode* result = nullptr;
    int words = 0;
    for (int start = 0;;) {
        int next = zq_strtok(text.c_str(), " ", start, word, sizeof word);
        // Zero means no further word; a negative value means the word just delivered is the last,
        // so it is used before the loop ends.
        if (next == 0) break;
        if (words == 0)
            out = word;
        else if (words == 1)
            result = new SN_FindStr(word);
        else
            result = new SN_Compound(SN_Compound::AND, new SN_FindStr(word), result);
        words++;
        if (next < 0) break;
        start = next;
    }
    // The node is deleted in every case, so it must live on the heap and the caller must drop its
    // old pointer.
    delete this;
    return result;
}

bool SN_FindStr::write(zq_file* out) {
    return writeGuarded([&] { return out->write_8(FIND_STR) == 1 && writeString(out, text); });
}

bool SN_FindStr::read(zq_file* in) {
    zq_read_string_max(text, MAX_TEXT, in);
    // Keeps the text non-null for matching, copying and printing.
    if (!text.c_str()) text = "";
    text.to_lower();
    return true;
}

// One kind byte, two length bytes and the text: "abc" takes 6.
int SN_FindStr::wireSize() { return text.length() + 3; }

void SN_FindStr::setText(const void* value) { text = value ? static_cast<const char*>(value) : ""; }

zq_str& SN_FindStr::toText(zq_str& out) {
    out.append(text.c_str());
    return out;
}

// ---- SN_StrTagCompare ---------------------------------------------------------

SN_StrTagCompare::SN_StrTagCompare() : SearchNode(STR_TAG), value(""), tagName("") {}

SN_StrTagCompare::SN_StrTagCompare(const char* name, const char* v)
    : SearchNode(STR_TAG), value(v ? v : ""), tagName(name ? name : "") {}

SearchNode* SN_StrTagCompare::clone() { return new SN_StrTagCompare(tagName.c_str(), value.c_str()); }

// A record may carry several tags of this name; one that lacks text or does not contain the value
// does not end the search.
bool SN_StrTagCompare::matches(Meta* record) {
    LL* tags = record->getTagList();
    for (LLNode* n = nullptr; void* e = LL::nextElement(tags, n);) {
        MetaTag* tag = static_cast<MetaTag*>(e);
        if (!tag->hasName(tagName.c_str())) continue;
        const char* text = textOf(tag);
        if (text && zq_find_lowercase(text, value.c_str())) return true;
    }
    return false;
}

bool SN_StrTagCompare::write(zq_file* out) {
    return writeGuarded(
        [&] { return out->write_8(STR_TAG) == 1 && writeString(out, value) && writeString(out, tagName); });
}

// The value comes before the tag name, in the order that write uses.
bool SN_StrTagCompare::read(zq_file* in) {
    zq_read_string_max(value, MAX_TEXT, in);
    if (!value.c_str()) value = "";
    value.to_lower();
    zq_read_string(tagName, in);
    if (!tagName.c_str()) tagName = "";
    return true;
}

// One kind byte and two length prefixes of two bytes each make the 5.
int SN_StrTagCompare::wireSize() { return value.length() + tagName.length() + 5; }

void SN_StrTagCompare::setText(const void* newValue) {
    value = newValue ? static_cast<const char*>(newValue) : "";
}

zq_str& SN_StrTagCompare::toText(zq_str& out) {
    out.append(tagName.c_str());
    out.append("=");
    out.append(value.c_str());
    return out;
}

// ---- SN_IntTagCompare ---------------------------------------------------------

SN_IntTagCompare::SN_IntTagCompare() : SearchNode(INT_TAG), value(0), tagName(""), op(EQUAL) {}

SN_IntTagCompare::SN_IntTagCompare(const char* name, int32_t v, int oper)
    : SearchNode(INT_TAG), value(v), tagName(name ? name : ""), op(oper) {}

SearchNode* SN_IntTagCompare::clone() { return new SN_IntTagCompare(tagName.c_str(), value, op); }

bool SN_IntTagCompare::matches(Meta* record) {
    LL* tags = record->getTagList();
    for (LLNode* n = nullptr; void* e = LL::nextElement(tags, n);) {
        MetaTag* tag = static_cast<MetaTag*>(e);
        // The type is tested first, so value() is only read as an integer for integer tags.
        if (tag->getType() != MetaTag::TYPE_INT || !tag->hasName(tagName.c_str())) continue;
        const uint32_t* stored = static_cast<const uint32_t*>(tag->value());
        if (!stored) return false;
        // Both sides compare as signed numbers: a stored 4294967295 counts as -1 and is LESS than
        // 10.
        int32_t v = static_cast<int32_t>(*stored);
        bool hit;
        switch (op) {
        case EQUAL: hit = v == value; break;
        case GREATER: hit = v > value; break;
        case LESS: hit = v < value; break;
        case GREATER_EQUAL: hit = v >= value; break;
        case LESS_EQUAL: hit = v <= value; break;
        case NOT_EQUAL: hit = v != value; break;
        default:
            printUnknown("Unknown Operation in SN_IntTagCompare");
            hit = false;
            break;
        }
        if (hit) return true;
    }
    return false;
}

bool SN_IntTagCompare::write(zq_file* out) {
    return writeGuarded([&] {
        return out->write_8(INT_TAG) == 1 && out->write_32(static_cast<uint32_t>(value)) == 4 &&
               out->write_8(static_cast<uint8_t>(op)) == 1 && writeString(out, tagName);
    });
}

bool SN_IntTagCompare::read(zq_file* in) {
    value = static_cast<int32_t>(in->read_32());
    op = in->read_8();
    zq_read_string(tagName, in);
    if (!tagName.c_str()) tagName = "";
    return true;
}

// Kind 1, value 4, operator 1 and the name's length prefix 2 make the 8.
int SN_IntTagCompare::wireSize() { return tagName.length() + 8; }

// Expects a pointer to an int32_t, not to text. Null keeps the old value, whereas the string
// conditions become empty.
void SN_IntTagCompare::setText(const void* newValue) {
    if (newValue) value = *static_cast<const int32_t*>(newValue);
}

zq_str& SN_IntTagCompare::toText(zq_str& out) {
    static const char* const OPERATORS[] = {"=", ">", "<", ">=", "<=", "!="};
    out.append(tagName.c_str());
    // The table follows the order of the Operator values, so GREATER_EQUAL with 10 on "size"
    // prints "size>=10"; a value outside it prints "ER".
    out.append(op >= EQUAL && op <= NOT_EQUAL ? OPERATORS[op] : "ER");
    zq_str number;
    number.format("%d", value);
    out.append(number.c_str());
    return out;
}

// ---- SN_MatchAll --------------------------------------------------------------

bool SN_MatchAll::write(zq_file* out) {
    // The kind byte is the whole wire form, which is why read consumes nothing.
    return writeGuarded([&] { return out->write_8(MATCH_ALL) == 1; });
}

zq_str& SN_MatchAll::toText(zq_str& out) {
    out.append("*");
    return out;
}
