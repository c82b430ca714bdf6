// The demo simulation. Until the platform can simulate, it loads the plug-ins
// and lists the registered platforms.
#include <iostream>

int main() {
    std::cout << "Varn demo: the platform is not built yet." << std::endl;
    return 0;
}
