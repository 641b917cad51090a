// Not part of the build: update/ owns the texts and may compare them.
inline bool IsNotFound(const std::string& text) { return text == status::kDeviceNotFound; }
