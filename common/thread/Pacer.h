#pragma once
#include <cstdint>

// Lets something happen at most once per spacing on average, with up to burst
// times at once after a quiet spell. Not locked: one thread uses it.
class Pacer {
public:
    Pacer(int64_t spacingMs, int burst) : spacing(spacingMs), most(spacingMs * burst), credit(spacingMs * burst) {}

    // True when it may happen now (and uses up one turn).
    bool take(int64_t nowMs) {
        if (started) {
            int64_t gained = nowMs - last;
            if (gained > 0) credit = credit + gained > most ? most : credit + gained;
        }
        started = true;
        last = nowMs;
        if (credit < spacing) return false;
        credit -= spacing;
        return true;
    }

private:
    int64_t spacing;
    int64_t most;
    int64_t credit;
    int64_t last = 0;
    bool started = false;
};
