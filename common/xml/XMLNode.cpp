/*
 * Builds, searches, copies and frees a tree of named elements, each with a text and a list of
 * attributes. Parents hold raw pointers to their children and delete them, so elements placed in a
 * tree must come from new. Lookups walk one list at a time and give null when nothing matches.
 * Copying and deleting a subtree both use an explicit work list in place of recursion.
 */
#include "common/xml/XMLNode.h"

#include <cstdarg>
#include <utility>
#include <vector>

// Stores the owner without joining its attribute list; appendAttribute does the joining. Null
// texts become empty ones.
XMLAttr::XMLAttr(const char* attrName, const char* attrValue, XMLNode* node)
    : name(attrName ? attrName : ""), value(attrValue ? attrValue : ""), owner(node) {}

XMLAttr::~XMLAttr() {}

XMLNode::XMLNode(const char* nodeName, XMLNode* parentNode)
    : text(""), name(nodeName ? nodeName : ""), parent(parentNode) {
    if (parent) parent->children.append(this);
}

XMLNode::XMLNode(const XMLNode& other) : text(other.text), name(other.name), parent(other.parent) {
    copyAttributes(other);
    // The subtree is copied with an explicit list of pending elements, so that no
    // nesting depth can exhaust the stack.
    std::vector<std::pair<const XMLNode*, XMLNode*>> pending{{&other, this}};
    // Each pair is an original and its copy whose children are still to be made. The XMLNode
    // constructor links each new child to target, and one pass appends all children of a target,
    // so taking pairs from the back doesn't disturb sibling order.
    while (!pending.empty()) {
        auto [source, target] = pending.back();
        pending.pop_back();
        LL& sourceChildren = const_cast<LL&>(source->children);
        for (LLNode* n = nullptr; void* e = LL::nextElement(&sourceChildren, n);) {
            const XMLNode* child = static_cast<const XMLNode*>(e);
            XMLNode* copy = new XMLNode(child->name.c_str(), target);
            copy->text = child->text;
            copy->copyAttributes(*child);
            pending.emplace_back(child, copy);
        }
    }
}

void XMLNode::copyAttributes(const XMLNode& other) {
    LL& otherAttributes = const_cast<LL&>(other.attributes);
    for (LLNode* n = nullptr; void* e = LL::nextElement(&otherAttributes, n);)
        addAttribute(static_cast<XMLAttr*>(e));
}

// The parent's list isn't touched here: an element deleted on its own must first be taken out with
// removeChild.
XMLNode::~XMLNode() {
    deleteChildren();
    deleteAttributes();
}

XMLNode* XMLNode::findChild(const char* wanted) {
    for (LLNode* n = nullptr; void* e = LL::nextElement(&children, n);) {
        XMLNode* child = static_cast<XMLNode*>(e);
        if (zq_stricmp(child->name.c_str(), wanted) == 0) return child;
    }
    return nullptr;
}

XMLAttr* XMLNode::findAttribute(const char* wanted) {
    for (LLNode* n = nullptr; void* e = LL::nextElement(&attributes, n);) {
        XMLAttr* attribute = static_cast<XMLAttr*>(e);
        if (zq_stricmp(attribute->name.c_str(), wanted) == 0) return attribute;
    }
    return nullptr;
}

// Follows only the first match at each step: with names "a", "b" and two "a" children, a "b" under
// the second one is not found. The caller must pass count arguments of type const char*.
XMLNode* XMLNode::findPath(XMLNode* start, int count, ...) {
    if (!start) return nullptr;
    va_list names;
    va_start(names, count);
    XMLNode* node = start;
    for (int i = 0; i < count && node; i++) {
        const char* step = va_arg(names, const char*);
        if (step) node = node->findChild(step);
    }
    va_end(names);
    return node;
}

bool XMLNode::getAttributeValue(XMLNode* node, const char* attrName, zq_str& out) {
    XMLAttr* attribute = node ? node->findAttribute(attrName) : nullptr;
    if (!attribute) {
        out = "";
        return false;
    }
    out = attribute->value;
    return true;
}

XMLNode* XMLNode::childAt(int index) {
    return index < 0 ? nullptr : static_cast<XMLNode*>(children.get(index));
}

XMLAttr* XMLNode::attributeAt(int index) {
    return index < 0 ? nullptr : static_cast<XMLAttr*>(attributes.get(index));
}

// The child keeps its parent pointer, and the caller now has to delete it.
void XMLNode::removeChild(XMLNode* child) { children.remove(child); }

int XMLNode::depth() const {
    int ancestors = 0;
    for (const XMLNode* p = parent; p; p = p->parent) ancestors++;
    return ancestors;
}

// Doesn't unlink the child from an earlier parent; call removeChild there first, or both would
// delete it.
void XMLNode::addChild(XMLNode* child) {
    if (!child) return;
    child->parent = this;
    children.append(child);
}

void XMLNode::addAttribute(const XMLAttr* attribute) {
    if (attribute) appendAttribute(attribute->name.c_str(), attribute->value.c_str());
}

// Names aren't checked for duplicates; findAttribute returns the first.
void XMLNode::appendAttribute(const char* attrName, const char* value) {
    attributes.append(new XMLAttr(attrName, value, this));
}

// Deletes the whole subtree without recursion, so that no nesting depth can
// exhaust the stack: each element's children are taken over before it is deleted.
void XMLNode::deleteChildren() {
    std::vector<XMLNode*> pending;
    for (LLNode* n = nullptr; void* e = LL::nextElement(&children, n);) pending.push_back(static_cast<XMLNode*>(e));
    children.clear();
    while (!pending.empty()) {
        XMLNode* node = pending.back();
        pending.pop_back();
        for (LLNode* n = nullptr; void* e = LL::nextElement(&node->children, n);)
            pending.push_back(static_cast<XMLNode*>(e));
        // Emptied before the delete, since the destructor calls deleteChildren again and would
        // free elements that pending still holds.
        node->children.clear();
        delete node;
    }
}

void XMLNode::deleteAttributes() {
    for (LLNode* n = nullptr; void* e = LL::nextElement(&attributes, n);) delete static_cast<XMLAttr*>(e);
    attributes.clear();
}
