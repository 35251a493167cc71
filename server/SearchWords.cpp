#include "server/SearchWords.h"

#include <cstring>
#include <string>

#include "common/meta/OneByteTags.h"
#include "server/Search.h"
#include "server/SearchNodes.h"

namespace {

const int MAX_WORDS = 4;
const size_t MAX_WORD = 50;

}  // namespace

bool buildWordSearch(Search& search, const char* const* words, int count) {
    // The text grows with the words, so four words of full length all fit.
    std::string text;
    std::string type;
    for (int i = 0; i < count && i < MAX_WORDS; i++) {
        const char* word = words[i];
        if (!word || !word[0]) continue;
        if (word[0] == '-') {
            type = word + 1;
            continue;
        }
        text.append(word, strnlen(word, MAX_WORD));
        text += ' ';
    }
    if (text.empty()) return false;
    text.pop_back();
    // A lone '-' names no type: an empty type would only ask for records that have one.
    if (!type.empty()) {
        const SpecialTagEntry* typeTag = specialTagEntry(ST_TYPE);
        search.addTerm(new SN_StrTagCompare(typeTag->name, type.c_str()), SN_Compound::AND);
    }
    search.addTerm(new SN_FindStr(text.c_str()), SN_Compound::AND);
    return true;
}
