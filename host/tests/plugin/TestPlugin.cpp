// Placeholder plug-in for the loader tests; the loader tests replace its entry points.
extern "C" void registerPlatforms() {}
