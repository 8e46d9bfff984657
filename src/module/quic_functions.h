// The module's method table: the stateless QUIC endpoint helpers.
#pragma once

#include "module/python.h"

namespace wirl::py {

extern PyMethodDef quic_module_functions[];

}  // namespace wirl::py
