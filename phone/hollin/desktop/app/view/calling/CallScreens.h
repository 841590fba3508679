#pragma once
// Puts the call screens in place of the switchboard's window recorders:
// called once by the program before anyone signs in.

void installCallScreens();
