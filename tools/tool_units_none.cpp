// A build without libusb has only the simulated units: there is no choice
// to check and no USB device to describe.
#include "tool_units.h"

void Units_Sim_Choose() {}

bool Units_Choice_Check() { return true; }

std::string Unit_Usb_Describe(bool) { return ""; }

void Units_None_Explain(const char *) {}
