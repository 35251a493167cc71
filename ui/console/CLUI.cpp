#include "ui/console/CLUI.h"

CLUI::CLUI() {}
CLUI::~CLUI() {}
