// A host that loads a plugin DLL (exit_plugin), has it start a stream and
// returns from main without unloading it.
//
//   plugin_host PLUGIN MODEL
#include <cstdio>

#include "test_platform.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: plugin_host PLUGIN MODEL\n");
        return 2;
    }
    void *plugin = test_platform::load_library(argv[1]);
    using plugin_start_fn = int (*)(const char *);
    const auto plugin_start = plugin ? reinterpret_cast<plugin_start_fn>(
                                           test_platform::library_function(plugin, "plugin_start"))
                                     : nullptr;
    if (!plugin_start) {
        std::fprintf(stderr, "plugin_host: cannot load plugin_start from %s\n", argv[1]);
        return 1;
    }
    if (plugin_start(argv[2]) != 0) return 1;
    std::printf("plugin_host: returns from main with the plugin's stream running\n");
    std::fflush(stdout);
    return 0;
}
