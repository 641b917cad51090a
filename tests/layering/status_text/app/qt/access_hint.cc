// Not part of the build: a window that tells the ending by its text.
bool ShowAccessHint(const std::string& line) {
  return line == "Device not found";
}
