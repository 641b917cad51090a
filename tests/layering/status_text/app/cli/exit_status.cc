// Not part of the build: a front end that decides the exit status from the
// success text. The house-rule check must refuse it.
bool Succeeded(const std::string& status) {
  return status.starts_with(status::kSuccessPrefix);
}
