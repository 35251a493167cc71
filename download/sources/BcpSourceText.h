#pragma once

class UserMeta;

// A peer source given as text: "bcp://" followed by either a user hash (32
// hexadecimal digits), the index server's dotted-quad address and its port, or
// the peer's own dotted-quad address and port, the parts separated by ':'.
//
// True when the text begins with "bcp:".
bool isBcpSourceText(const char* text);
// Fills the user record (user hash and server address, or client ID and port);
// false, with the record untouched, when the text is not a whole, valid address.
bool parseBcpSourceText(const char* text, UserMeta& user);
