// Not part of the build: shipped code that reads the environment.
#include <cstdlib>
inline const char* Root() { return std::getenv("ROOT"); }
