#include "ui/remote/GUIController.h"

GUIController::GUIController() {}

GUIController::~GUIController() {}

// Without the controller protocol there is no stream to push.
void GUIController::sendStatus() {}
