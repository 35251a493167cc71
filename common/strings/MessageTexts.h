#pragma once

// The keys and built-in English texts of the 88 numbered message texts; slot 0 is
// the empty text and has no key.
struct MessageText {
    const char* key;
    const char* english;
};

extern const MessageText MESSAGE_TEXTS[89];
