#pragma once

// The console commands of friends and browsing. Each gets the whole command
// line, its first word being the command word; numbers count from 1.

// "gfr": the friends; "gfr f" a friend's directories, "gfr f d" the files of
// one of them, "gfr f d k" downloads a file; a trailing "r" fetches afresh.
void cmdFriends(char* line);
// "afr n": peer n of the connected peers becomes a friend.
void cmdAddFriend(char* line);
// "rfr n": forgets friend n.
void cmdRemoveFriend(char* line);
