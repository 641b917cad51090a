// Not part of the build: what the check must let through. This comment may
// say "Device not found", and so may the one after the code.
int Columns() { return 80; }  // never "Device not found" here
/* A block comment: "Update failed, try again"
 * "send block data request failed" */
const char* kButton = "Update Firmware";  // not the start of "Update failed, try again"
const char* kShort = "Update ";            // too short to be a status text's start
