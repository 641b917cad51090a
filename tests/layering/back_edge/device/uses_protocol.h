// Not part of the build: a header of device/ that includes a header of
// protocol/, which links device/. The house-rule check must refuse it.
#include "protocol/commands.h"
