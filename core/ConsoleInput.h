#pragma once

// Reading the console on the main thread: lines for the prompt and the yes/no
// questions, single keys for the pager. A SIGINT or SIGTERM wakes any read, so the
// program can shut down cleanly; a second signal during shut-down ends it at once.
class ConsoleInput {
public:
    static void installSignalHandlers();
    // One line of at most size - 1 characters (a longer line comes in pieces);
    // false at the end of input or after a stop signal.
    static bool readLine(char* buffer, int size);
    // One key without echo (where the input is a terminal); -1 at the end of input
    // or after a stop signal.
    static int readKey();
    static void clearInput();
    // True once a stop signal arrived.
    static bool stopRequested();
    // Waits up to the given milliseconds or until a stop signal.
    static void sleepInterruptible(int milliseconds);
};
