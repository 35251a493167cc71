#pragma once

// The connection of an attached remote controller. Only the part that the status
// task calls is here; the controller protocol fills in the rest.
class GUIController {
public:
    GUIController();
    virtual ~GUIController();
    GUIController(const GUIController&) = delete;
    GUIController& operator=(const GUIController&) = delete;

    // Pushes the status streams that the controller switched on.
    virtual void sendStatus();
};
