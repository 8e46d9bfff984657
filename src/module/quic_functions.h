// The module's method table: the stateless QUIC endpoint helpers and the
// endpoint's shared server credentials.
#pragma once

#include "module/python.h"

namespace wirl::py {

extern PyMethodDef quic_module_functions[];

}  // namespace wirl::py
