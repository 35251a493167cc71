#pragma once
#include <functional>

class CoreOptions;
class UploadPool;
class UploadSlot;

// Adapts the number of upload slots to the upload bandwidth. Every few seconds
// it compares the upload rate with the upload limit (or, without one, with the
// slowly falling average upload rate): a line not used well gets a slot on
// trial, a nearly full one loses a slot on trial. After the trial it keeps or
// reverts the change by the measured total upload speed, then rests.
//
// States: 0 watching, 1 slot added and waiting for an upload to start, 2 judging
// the added slot, 3 judging the test-dropped slot, 4 resting. Core thread only.
class SlotTester {
public:
    enum State { WATCHING = 0, ADDED = 1, JUDGING_ADDED = 2, JUDGING_DROP = 3, RESTING = 4 };
    static constexpr int CHECK_MS = 5000;
    static constexpr int ADD_TRIAL_MS = 30000;
    static constexpr int DROP_TRIAL_MS = 45000;
    static constexpr int REST_MS = 60000;
    // What a slot without a running upload counts for in the send rate.
    static constexpr double FREE_SLOT_RATE = 3.0;

    // A tester of that pool (the program's own when null).
    explicit SlotTester(UploadPool* pool = nullptr);
    virtual ~SlotTester() = default;
    SlotTester(const SlotTester&) = delete;
    SlotTester& operator=(const SlotTester&) = delete;

    virtual void tick(int elapsed);
    void evaluate();
    void addSlot();
    void testDrop();
    void reallyDrop(UploadSlot* slot);
    // Told by the slots of any upload that starts or ends.
    virtual void uploadStarted();
    virtual void uploadEnded();

    int getState() const { return state; }
    int getElapsed() const { return elapsed; }
    double getBaseline() const { return baseline; }
    UploadSlot* getSlotUnderTest() const { return underTest; }

    // The socket pool's total send rate and the options the rates are read
    // from; by default the core thread's socket pool and the program's options.
    void setSendRate(std::function<double()> rate) { sendRate = std::move(rate); }
    void setOptions(CoreOptions* o) { options = o; }

private:
    UploadPool* uploadPool();
    CoreOptions* coreOptions();
    double totalSendRate();

    UploadSlot* underTest;
    int elapsed;
    int state;
    double baseline;

    UploadPool* pool;
    CoreOptions* options;
    std::function<double()> sendRate;
};
