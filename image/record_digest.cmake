# Writes OUTPUT, a C++ source that defines kEmbeddedFirmwareSha256 as the
# SHA-256 of IMAGE: the digest the programs check their embedded image against.
#   cmake -DIMAGE=<file> -DOUTPUT=<file.cc> -P record_digest.cmake
file(SHA256 "${IMAGE}" digest)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " bytes "${digest}")
string(REGEX REPLACE ", $" "" bytes "${bytes}")
file(WRITE "${OUTPUT}"
  "// Made by the build from the embedded firmware image: its SHA-256, ${digest}.\n"
  "#include \"image/embedded_resource.h\"\n\n"
  "namespace quelvar {\n\n"
  "extern const Sha256Digest kEmbeddedFirmwareSha256 = {${bytes}};\n\n"
  "}  // namespace quelvar\n")
