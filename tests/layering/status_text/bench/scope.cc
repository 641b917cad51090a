// Not part of the build: the texts brought into scope, then used bare.
using namespace quelvar::status;
bool Failed(const std::string& line) { return line == kUpdateFailed; }
