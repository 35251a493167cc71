#pragma once
#include "zqmin/string/zq_str.h"

// The remote controller's login name, password and port.
class AdminSettings {
public:
    AdminSettings();
    virtual ~AdminSettings();
    void load();
    void save();
    zq_str adminName;
    zq_str adminPass;
    int adminDoorPort;
};

// Loads and saves the AdminSettings for the application main.
class ControllerGateway {
public:
    static void load();
    static void save();
};

extern AdminSettings g_adminSettings;
