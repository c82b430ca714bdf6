// Plug-in entry point of the platform library. Filled in by the platform runtime.
extern "C" void registerPlatforms() {}
