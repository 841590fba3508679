#pragma once
// The media controller: the call's media brought in step with the model.

// Once each phone-loop step and after a call's media tone changed.
void controller_media_update();
