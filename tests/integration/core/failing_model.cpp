// A phone model that cannot be created: the core built with it shows the
// start-up failure path. The link wraps model_create (see the programs'
// CMakeLists.txt); everything else is the real model, never reached.
extern "C" bool __wrap__Z12model_createv() { return false; }
