#pragma once
#include "core/Servant.h"

// The console application: the one Servant of the program with its command table.
class ConClientApp : public Servant {
public:
    ConClientApp();
    ~ConClientApp() override;

    static void cmdHelp(char* line);
};

extern ConClientApp g_conClientApp;
