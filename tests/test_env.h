// A fake environment for configuration tests: name=value pairs.
#pragma once

#include <map>
#include <string>

namespace test_env {

inline std::map<std::string, std::string> &vars() {
    static std::map<std::string, std::string> v;
    return v;
}

inline const char *lookup(const char *name) {
    auto it = vars().find(name);
    return it == vars().end() ? nullptr : it->second.c_str();
}

}  // namespace test_env
