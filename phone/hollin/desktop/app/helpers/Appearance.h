#pragma once
// The one look of the program: the controls' colours are drawn for a light
// background only, so the desktop's style and a dark desktop palette must
// not reach the windows.

// Sets the Fusion style and its light palette on the running application.
void applyLightAppearance();
