// TrustStore: the certificate authorities an HTTP/3 client verifies servers
// against, parsed once and shared by every connection given the object.
#pragma once

#include <memory>

#include "module/python.h"
#include "tls/crypto_x509.h"

namespace wirl::py {

// Creates the TrustStore type and adds it to the module.
bool init_trust_store_type(PyObject* module);

// The anchors of `object` when it is a TrustStore, else null (no exception).
std::shared_ptr<const tls::TrustAnchors> trust_store_anchors(PyObject* object);

// The process-wide store of the system's anchors, loaded on first use.
// Null with MemoryError set when it cannot be built.
std::shared_ptr<const tls::TrustAnchors> system_trust_anchors();

}  // namespace wirl::py
