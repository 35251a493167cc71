#pragma once

// When the text begins with the scheme and ':', the scheme's length plus 2, else
// 0. The caller skips one character more, passing over the scheme, its colon and
// the two slashes of "scheme://".
int matchSourceScheme(const char* scheme, const char* text);
