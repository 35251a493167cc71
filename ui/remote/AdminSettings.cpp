#include "ui/remote/AdminSettings.h"

AdminSettings::AdminSettings() : adminName(""), adminPass(""), adminDoorPort(4663) {}
AdminSettings::~AdminSettings() {}
// The options record that holds these keys comes with "pref.met".
void AdminSettings::load() {}
void AdminSettings::save() {}

void ControllerGateway::load() { g_adminSettings.load(); }
void ControllerGateway::save() { g_adminSettings.save(); }
