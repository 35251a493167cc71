#pragma once

class Search;

// Builds the search of the console's search command from the words typed after
// the command word. Only the first four words count. A word that starts with '-'
// names the file type (the last such word wins); every other word, cut to its
// first 50 characters, joins the search text, separated by single spaces. With a
// type the search is the type condition AND the text condition; the text is
// lower-cased, the type keeps its letters as typed.
//
// Returns false, leaving the search untouched, when no search text was given.
bool buildWordSearch(Search& search, const char* const* words, int count);
