#pragma once
#include "core/UIGateway.h"
#include "server/ServerUI.h"
#include "transfer/TransferUI.h"

// The console user interface: printing, logging and the events of every side.
class CLUI : public UIGateway, public ServerUI, public CoreUI, public TransferUI {
public:
    CLUI();
    ~CLUI() override;
};
