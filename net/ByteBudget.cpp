/*
 * Turns a rate and an elapsed time into whole bytes, keeping the remainder in the caller's carry.
 */
#include "net/ByteBudget.h"

#include <cmath>

int64_t ByteBudget::download = ByteBudget::UNLIMITED;
int64_t ByteBudget::upload = ByteBudget::UNLIMITED;

int64_t ByteBudget::forLimit(double limit, int64_t milliseconds, double& carry) {
    if (!(limit > 0) || milliseconds < 0) {
        carry = 0;
        return UNLIMITED;
    }
    double exact = limit * static_cast<double>(milliseconds) + carry;
    if (!(exact < static_cast<double>(UNLIMITED))) {
        carry = 0;
        return UNLIMITED;
    }
    // At limit 0.5, 3 ms give 1 byte and carry 0.5; the next 3 give 2.
    double whole = std::floor(exact);
    carry = exact - whole;
    return static_cast<int64_t>(whole);
}
