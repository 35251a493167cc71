#pragma once

// Reading the console on the main thread: lines for the prompt and the yes/no
// questions, single keys for the pager. A SIGINT or SIGTERM wakes any read, so the
// program can shut down cleanly; a second signal during shut-down ends it at once.
// A stop asked for by the program itself (a controller's quit) wakes them too.
class ConsoleInput {
public:
    static void installSignalHandlers();
    // One line of at most size - 1 characters (a longer line comes in pieces);
    // false at the end of input or after a stop signal.
    static bool readLine(char* buffer, int size);
    // The same, but the rest of a longer line is read and dropped: an answer
    // never leaks into the next command line.
    static bool readWholeLine(char* buffer, int size);
    // One key without echo (where the input is a terminal); -1 at the end of input
    // or after a stop signal.
    static int readKey();
    static void clearInput();
    // True once a stop signal arrived or a stop was asked for.
    static bool stopRequested();
    // The program is stopping: every console wait, now or later, ends at once.
    // Safe from any thread.
    static void requestStop();
    // Waits up to the given milliseconds or until a stop.
    static void sleepInterruptible(int milliseconds);
};
