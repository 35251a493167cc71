#pragma once

class LL;

// The most sources one download keeps. An index server answers with up to 255
// at a time and may be asked again and again, and any peer can announce
// itself; past a few hundred, more sources only cost memory, passes and
// connections. A source offered to a full list is not added.
constexpr int MAX_SOURCES_PER_DOWNLOAD = 300;

// Whether a list of sources has room for one more.
bool hasRoomForSource(LL* sources);

// Puts the source at a random place of the list, every place equally likely.
// A list kept in random order this way stays in random order, at the cost of
// one walk instead of a reshuffle of the whole list at every addition.
void insertSourceAtRandom(LL* sources, void* source);
