#pragma once
#include <cstddef>

#include "common/digest/MD4.h"

// Several independent MD4 messages hashed side by side, one per lane of the
// processor's vector registers: one MD4 is a chain of dependent steps, so the
// vector units hash eight messages in not much more time than one.
namespace md4_lanes {

// The most messages hashed side by side.
constexpr int MAX_LANES = 8;

// Feeds each of count contexts length bytes of its own: the same as
// contexts[i]->update(data[i], length) for each i. Contexts that stand at a
// block boundary are hashed side by side, MAX_LANES at a time; the others one
// by one.
void update(MD4Context* const contexts[], const unsigned char* const data[], size_t length, int count);

// The same with vectors of at most width (4 or 8) lanes, whatever the processor
// offers beyond them (so that both ways can be compared).
void updateAtWidth(MD4Context* const contexts[], const unsigned char* const data[], size_t length, int count,
                   int width);

}  // namespace md4_lanes
