// Not part of the build: test machinery that cuts the version out of the
// success text through a prefix of its own.
std::string VersionAfter(const std::string& text) {
  const std::string prefix = "Firmware update successful!";
  return text.substr(prefix.size() + 33);
}
