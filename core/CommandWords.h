#pragma once
#include <string>
#include <vector>

// How console command lines are taken apart. Words are separated by space,
// comma, tab, newline and double quote; the command word is the first word.
namespace CommandWords {

extern const char* const SEPARATORS;

// Every word of the line, the command word first; a word is never cut.
std::vector<std::string> split(const char* line);
// The text after the command word and the one separator that follows it,
// blanks included; empty when there is none.
std::string rest(const char* line);
// The leading decimal digits (after an optional sign) as a number; text that is
// no number reads as 0, and values beyond an int are clamped.
int leadingNumber(const char* text);
// A base-10 whole number with nothing after it; false when nothing was read,
// characters follow the number or it does not fit an int.
bool wholeNumber(const char* text, int& out);
// A count of things (connections, lines): a whole number of at least 1.
bool countOf(const char* text, int& out);
// A rate or a speed: a finite decimal number of 0 or more with nothing after it
// ("12", "0.5", "1e3"); false for anything else ("abc", "-5", "7k", "nan").
bool rateOf(const char* text, double& out);

}  // namespace CommandWords
