#pragma once
#include <cstdint>

// A port number as people and links write it: one to five decimal digits and
// nothing else (no sign, no blank, no text after it), from 1 to 65535. False,
// and port unchanged, for anything else.
bool zq_parse_port(const char* text, uint16_t& port);
