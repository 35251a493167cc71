#pragma once
#include "core/MessageQ.h"

// Handles the load and save settings messages: every subsystem's settings and
// lists, in the start-up order.
class ClcHandler : public MessageHandler {
public:
    void registerTypes(MessageQ* queue);
    void handle(Message* message) override;
};

extern ClcHandler g_clcHandler;
