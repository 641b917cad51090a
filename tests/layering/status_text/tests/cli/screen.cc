// Not part of the build: a test helper outside the machinery that judges
// attempts, waiting for the text a user would see.
bool Ended(const std::string& line) { return line == "Device not found"; }
