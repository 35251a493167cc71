#pragma once

// The index-server side's event interface; implementations override what they show.
class ServerUI {
public:
    virtual void serverEvent() {}

protected:
    ~ServerUI() {}
};

extern ServerUI* g_serverUI;
