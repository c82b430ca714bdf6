// The demo simulation. Until the platform can simulate, it loads the plug-ins
// and lists the registered platforms.
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include <iostream>
#include <string>

using namespace RaduVO;

int main() {
    try {
        std::string directory = Platform::defaultPluginDirectory();
        if (directory.empty())
            directory = VARN_PLUGIN_DIR;
        std::cout << "Loading plug-ins from " << directory << std::endl;
        for (const std::string& library : Platform::loadPluginsFromDirectory(directory))
            std::cout << "  loaded " << library << std::endl;
        for (const std::string& error : Platform::pluginLoadErrors())
            std::cout << "  plug-in error: " << error << std::endl;
        std::cout << Platform::getNumPlatforms() << " platform(s) registered" << std::endl;
        for (int i = 0; i < Platform::getNumPlatforms(); i++) {
            const Platform& platform = Platform::getPlatform(i);
            std::cout << "  " << platform.getName() << " (speed " << platform.getSpeed() << ")" << std::endl;
        }
    }
    catch (const RaduVOException& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
