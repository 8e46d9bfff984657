// The H3Connection constructor: its arguments read and checked in a fixed
// order with fixed messages, the random values it was not given drawn from
// os.urandom, and the engine built from them (a complete client connection
// with its first datagram queued, or a server's configuration kept for its
// first datagram).
#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "module/connection.h"
#include "module/errors.h"
#include "module/h3_connection.h"
#include "module/trust_store.h"
#include "quic/transport_parameters_input.h"
#include "tls/credentials.h"
#include "tls/crypto_memory.h"
#include "tls/ticket_keys.h"

namespace wirl::py {

namespace {

// Reads Python arguments into plain structs, lets the tls and quic checks judge them, and turns
// the resulting status back into a Python exception. Most helpers return false with an exception
// pending, so a caller can simply return nullptr. Many structs hold views into argument objects or
// locals instead of copies, and those owners must stay alive until the engine or the check has
// read them. The constructor collects everything in an H3Binding held by a unique_ptr, so an early
// return frees it. Only when the Python object has been allocated does the binding change owner.
constexpr long kServer = 1;
constexpr long kClient = 2;

// Borrows the object's storage without a type check: the macros assume bytes, so callers test
// PyBytes_Check first. The view is valid only as long as the object is.
std::span<const uint8_t> bytes_view(PyObject* bytes) {
  return {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bytes)), static_cast<size_t>(PyBytes_GET_SIZE(bytes))};
}

// A simple buffer held for the length of the constructor.
class HeldBuffer {
 public:
  HeldBuffer() = default;
  // A copy would release the same Py_buffer a second time in its destructor.
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
  ~HeldBuffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  // False with the buffer protocol's TypeError set.
  bool take(PyObject* object) {
    // PyBUF_SIMPLE asks for one contiguous run of bytes. held_ is set after success, so the
    // destructor never releases a view that was not filled. Use one HeldBuffer per object: a
    // second take() would overwrite view_ and lose the first export.
    if (PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE) < 0) return false;
    held_ = true;
    return true;
  }
  // Like take(), but a non-buffer leaves no exception and returns false.
  bool try_take(PyObject* object) {
    if (!PyObject_CheckBuffer(object)) return false;
    if (!take(object)) {
      // An object can support the protocol and still refuse a simple view, as a non-contiguous
      // memoryview does. The exception is dropped because the caller reports the field itself.
      PyErr_Clear();
      return false;
    }
    return true;
  }
  std::span<const uint8_t> view() const {
    // An empty span means either nothing held or a buffer of zero length; the result of take()
    // tells them apart.
    return held_ ? std::span<const uint8_t>(static_cast<const uint8_t*>(view_.buf), static_cast<size_t>(view_.len))
                 : std::span<const uint8_t>();
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// os.urandom(n) into `out`: Drawn; WrongLength (no exception set) for a
// result that is not n bytes; Failed with the call's own exception.
tls::SeedDraw draw_random_bytes(std::span<uint8_t> out) {
  // The module and its urandom attribute are looked up at call time, so a replaced os.urandom
  // takes effect on the next draw.
  PyObject* os = PyImport_ImportModule("os");
  if (os == nullptr) return tls::SeedDraw::Failed;
  // The "n" format reads a Py_ssize_t from the variable arguments, so the cast has to match it
  // exactly.
  PyObject* result = PyObject_CallMethod(os, "urandom", "n", static_cast<Py_ssize_t>(out.size()));
  Py_DECREF(os);
  if (result == nullptr) return tls::SeedDraw::Failed;
  // Type and length are tested before the copy, since a replaced urandom may return anything. On a
  // mismatch `out` is left untouched.
  bool ok = PyBytes_Check(result) && static_cast<size_t>(PyBytes_GET_SIZE(result)) == out.size();
  if (ok) std::memcpy(out.data(), PyBytes_AS_STRING(result), out.size());
  Py_DECREF(result);
  return ok ? tls::SeedDraw::Drawn : tls::SeedDraw::WrongLength;
}

// The same, with RuntimeError for a wrong length. False with an exception set.
bool draw_random(std::span<uint8_t> out) {
  switch (draw_random_bytes(out)) {
    case tls::SeedDraw::Drawn: return true;
    case tls::SeedDraw::WrongLength:
      PyErr_SetString(PyExc_RuntimeError, tls::credential_messages::kUnexpectedRandomLength);
      return false;
    case tls::SeedDraw::Failed: return false;
  }
  return false;
}

// `value` (exactly 32 bytes) or a fresh draw when None.
bool fixed_32(PyObject* value, const char* message, std::array<uint8_t, 32>& out) {
  // A supplied value makes the result repeatable and uses up no draw. Anything else than 32 bytes
  // of type bytes, a bytearray included, gets the same ValueError.
  if (value == Py_None) return draw_random(out);
  if (!PyBytes_Check(value) || PyBytes_GET_SIZE(value) != 32) {
    PyErr_SetString(PyExc_ValueError, message);
    return false;
  }
  std::memcpy(out.data(), PyBytes_AS_STRING(value), 32);
  return true;
}

bool require_bytes(PyObject* value, const char* name) {
  // Accepts bytes and its subclasses; bytearray and memoryview fail, because later code reads the
  // object with the PyBytes macros.
  if (PyBytes_Check(value)) return true;
  PyErr_Format(PyExc_TypeError, "%s must be bytes", name);
  return false;
}

// Maps a status to an exception: true means there was no error, false that one is pending.
// status.message becomes the exception text unchanged for the three kinds that carry one.
bool raise_credentials(const tls::CredentialStatus& status) {
  switch (status.kind) {
    case tls::CredentialErrorKind::None: return true;
    case tls::CredentialErrorKind::TypeError: PyErr_SetString(PyExc_TypeError, status.message); return false;
    case tls::CredentialErrorKind::ValueError: PyErr_SetString(PyExc_ValueError, status.message); return false;
    case tls::CredentialErrorKind::RuntimeError: PyErr_SetString(PyExc_RuntimeError, status.message); return false;
    case tls::CredentialErrorKind::OutOfMemory: PyErr_NoMemory(); return false;
    // Comes from a draw that reported SeedDraw::Failed. Setting another exception here would hide
    // the one os.urandom raised.
    case tls::CredentialErrorKind::RandomSourceFailed: return false;  // its exception is set
  }
  return false;
}

// The credentials dictionary as the checks see it. Buffers of the values
// stay valid while `source` holds its references.
struct CredentialsReader {
  // Holds spans into the dictionary's values and into `items` below, so the reader has to outlive
  // each check or build that is given `input`.
  tls::CredentialsInput input;
  PodArray<tls::CredentialValue> items;

  // Records what was found without raising. A value of the wrong type comes out as present with
  // is_bytes false, which leaves the choice of message and the order of errors to the checks.
  static tls::CredentialValue value_of(PyObject* object) {
    tls::CredentialValue value;
    value.present = true;
    if (PyBytes_Check(object)) {
      value.is_bytes = true;
      value.bytes = bytes_view(object);
    }
    return value;
  }

  // False only with an exception set (a failing sequence access).
  bool read(PyObject* credentials) {
    input.is_dict = PyDict_Check(credentials);
    // Not an error at this point: the check sees is_dict false and reports it, and the fields
    // below stay absent.
    if (!input.is_dict) return true;
    // Counts all keys, including ones not read here. A dictionary with "certificate" and one
    // unread key gives 2 while a single value is marked present.
    input.entry_count = static_cast<size_t>(PyDict_Size(credentials));
    // PyDict_GetItemString returns a borrowed reference, and null without an exception for a
    // missing key, so an absent key just leaves its field at the default.
    if (PyObject* v = PyDict_GetItemString(credentials, "certificate")) input.certificate = value_of(v);
    if (PyObject* v = PyDict_GetItemString(credentials, "certificate_chain_pem"))
      input.certificate_chain_pem = value_of(v);
    if (PyObject* v = PyDict_GetItemString(credentials, "private_key")) input.private_key = value_of(v);
    if (PyObject* v = PyDict_GetItemString(credentials, "private_key_scalar")) input.private_key_scalar = value_of(v);
    if (PyObject* v = PyDict_GetItemString(credentials, "private_key_pem")) input.private_key_pem = value_of(v);
    if (PyObject* v = PyDict_GetItemString(credentials, "certificates")) {
      input.certificates.present = true;
      // Python counts bytes and str as sequences too; without these tests b"ab" would be read as a
      // sequence of two integers.
      input.certificates.is_sequence = PySequence_Check(v) && !PyBytes_Check(v) && !PyUnicode_Check(v);
      if (input.certificates.is_sequence) {
        // The elements are borrowed from a list or tuple that the dict keeps
        // alive for the call.
        PyObject* fast = PySequence_Fast(v, "certificates must be a sequence");
        // For a list or tuple this is the same object with one more reference. For another kind of
        // sequence it is a new list, and then this reference may be all that keeps the elements,
        // and the spans into them, alive.
        if (fast == nullptr) return false;
        Py_ssize_t count = PySequence_Fast_GET_SIZE(fast);
        // Room for all elements is reserved first, which is why the push_back results below are
        // ignored. On failure `fast` is released by hand, since held_sequence does not own it yet.
        if (!items.reserve(static_cast<size_t>(count))) {
          Py_DECREF(fast);
          PyErr_NoMemory();
          return false;
        }
        for (Py_ssize_t i = 0; i < count; ++i) (void)items.push_back(value_of(PySequence_Fast_GET_ITEM(fast, i)));
        // From here on the destructor drops the reference, so the elements live as long as the
        // reader.
        held_sequence = fast;
        input.certificates.items = {items.data(), items.size()};
      }
    }
    return true;
  }
  ~CredentialsReader() { Py_XDECREF(held_sequence); }
  PyObject* held_sequence = nullptr;
};

// The transport_params dictionary as the checks see it.
bool read_transport_parameters_input(PyObject* dict, quic::TransportParametersInput& input, HeldBuffer& token) {
  // As with credentials, a wrong type is recorded and left to the check. `token` belongs to the
  // caller because input.stateless_reset_token.bytes will point into it after this function
  // returns.
  input.is_dict = PyDict_Check(dict);
  if (!input.is_dict) return true;
  input.entry_count = static_cast<size_t>(PyDict_Size(dict));
  // The same index selects the key name and the slot in input.integers, so both have to keep the
  // same order.
  for (size_t i = 0; i < quic::kTransportParameterIntegerKeys; ++i) {
    PyObject* value = PyDict_GetItemString(dict, quic::kTransportParameterKeyNames[i]);
    if (value == nullptr) continue;
    quic::TransportParameterInteger& integer = input.integers[i];
    integer.present = true;
    // The exact check also turns away other int subclasses, such as IntEnum members.
    integer.is_int = PyLong_CheckExact(value);  // a bool is refused too
    if (integer.is_int) {
      unsigned long long converted = PyLong_AsUnsignedLongLong(value);
      // The return value -1 is ambiguous: 2^64-1 converts to the same bits without an error, while
      // -1 or 2^64 raises OverflowError. PyErr_Occurred tells them apart; in the error case the
      // exception is cleared and `fits` stays false for the check to report.
      if (converted == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
      } else {
        integer.fits = true;
        integer.value = converted;
      }
    }
  }
  if (PyObject* value = PyDict_GetItemString(dict, "stateless_reset_token")) {
    input.stateless_reset_token.present = true;
    // Any object with a simple buffer counts as bytes here. If it is refused, token.view() on the
    // next line is empty.
    input.stateless_reset_token.is_bytes = token.try_take(value);
    input.stateless_reset_token.bytes = token.view();
  }
  if (PyObject* value = PyDict_GetItemString(dict, "disable_active_migration")) {
    input.disable_active_migration.present = true;
    input.disable_active_migration.is_bool = PyBool_Check(value);
    // True is a singleton, so comparing pointers is enough. For a value that is not a bool this is
    // false and is_bool says so.
    input.disable_active_migration.value = value == Py_True;
  }
  return true;
}

// Counterpart of raise_credentials for transport parameters, with the same meaning of true and
// false.
bool raise_transport_parameters(const quic::TransportParametersStatus& status) {
  switch (status.kind) {
    case quic::TransportParametersErrorKind::None: return true;
    case quic::TransportParametersErrorKind::TypeError: PyErr_SetString(PyExc_TypeError, status.message); return false;
    case quic::TransportParametersErrorKind::ValueError:
      PyErr_SetString(PyExc_ValueError, status.message);
      return false;
    case quic::TransportParametersErrorKind::OutOfMemory: PyErr_NoMemory(); return false;
  }
  return false;
}

// Owns the attributes read from the resumption object, so any early return in the constructor
// releases them. Views taken from them, such as the PSK identity, end with this struct.
struct Resumption {
  bool given = false;
  PyObject* identity = nullptr;  // owned
  // Like identity, either nullptr (no resumption object), None, or a value whose type and length
  // check_resumption still has to test.
  PyObject* psk = nullptr;       // owned
  // Where a session came from, when the object records it (SessionTicket,
  // SavedSession): its server_name and server_leaf_hash attributes.
  PyObject* server_name = nullptr;       // owned; None when absent
  PyObject* server_leaf_hash = nullptr;  // owned; None when absent
  ~Resumption() {
    Py_XDECREF(identity);
    Py_XDECREF(psk);
    Py_XDECREF(server_name);
    Py_XDECREF(server_leaf_hash);
  }
};

// getattr(object, name, None) as a new reference; nullptr with an exception
// other than AttributeError.
PyObject* optional_attribute(PyObject* object, const char* name) {
  PyObject* value = PyObject_GetAttrString(object, name);
  if (value != nullptr) return value;
  // Only a missing attribute counts as absent. An error raised inside a property, for instance,
  // stays pending and ends the constructor.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
  PyErr_Clear();
  // None is returned with its own reference, so the owner can release the result without telling
  // the two cases apart.
  return Py_NewRef(Py_None);
}

// The recorded origin of the session a client resumes, checked against the
// client's own server_name and pin: a session is offered only to the server
// it came from. False with ValueError or TypeError.
bool session_origin(const Resumption& resumption, const tls::ClientHandshakeConfig& handshake,
                    std::optional<tls::TicketOrigin>& out) {
  // Without a recorded leaf hash there is nothing to compare: `out` stays empty, the session is
  // accepted and server_name is not looked at. nullptr covers an attribute that was never read.
  if (resumption.server_leaf_hash == nullptr || resumption.server_leaf_hash == Py_None) return true;
  // The memcpy below reads 32 bytes, so the length must be settled first.
  if (!PyBytes_Check(resumption.server_leaf_hash) || PyBytes_GET_SIZE(resumption.server_leaf_hash) != 32) {
    PyErr_SetString(PyExc_ValueError, "the session's server_leaf_hash must be 32 bytes");
    return false;
  }
  tls::TicketOrigin origin;
  std::memcpy(origin.server_leaf_hash.data(), PyBytes_AS_STRING(resumption.server_leaf_hash), 32);
  if (resumption.server_name != Py_None) {
    if (!require_bytes(resumption.server_name, "the session's server_name")) return false;
    // A borrowed view: the origin, and the PSK it is stored in, are valid only while `resumption`
    // lives.
    origin.server_name = bytes_view(resumption.server_name);
  }
  // Compares with requested_server_name and not server_name, because the latter is not set for an
  // IP address. For the pinned key just its presence is passed. The trust arguments must therefore
  // have been read into `handshake` before this call.
  switch (tls::check_ticket_origin(origin, handshake.requested_server_name, handshake.server_certificate,
                                   handshake.pinned_public_key.has_value())) {
    case tls::TicketOriginCheck::Matches: break;
    case tls::TicketOriginCheck::OtherServerName:
      PyErr_SetString(PyExc_ValueError,
                      "the session was issued under another server_name; it can only be offered to the server name "
                      "it came from");
      return false;
    case tls::TicketOriginCheck::OtherCertificate:
      PyErr_SetString(PyExc_ValueError,
                      "the session was authenticated with another certificate than the client pins; it can only "
                      "be offered with a server_certificate pin of the same leaf, or with chain verification");
      return false;
  }
  // Written only after a match, so a caller never sees an origin that failed the check.
  out = origin;
  return true;
}

// The server's ticket keys: 32 bytes, or a sequence of one or two 32-byte
// keys, newest first; None draws a fresh key. False with an exception.
bool read_ticket_keys(PyObject* value, tls::TicketKeys& keys) {
  constexpr const char* kMessage =
      "ticket_key must be 32 bytes, or a sequence of one or two 32-byte keys (newest first)";
  std::array<uint8_t, tls::kTicketKeySize> drawn{};
  // Spans of fixed size have no default constructor, so both start on `drawn`. With None given[0]
  // keeps pointing there; otherwise the branches below replace the entries that `count` covers.
  std::array<std::span<const uint8_t, tls::kTicketKeySize>, 2> given{drawn, drawn};
  size_t count = 0;
  PyObject* fast = nullptr;
  if (value == Py_None) {
    if (!draw_random(drawn)) return false;
    count = 1;
  } else if (PyBytes_Check(value)) {
    // first<kTicketKeySize>() below needs at least that many bytes, so the length is tested before
    // the view is cut.
    if (PyBytes_GET_SIZE(value) != 32) {
      PyErr_SetString(PyExc_ValueError, kMessage);
      return false;
    }
    given[0] = bytes_view(value).first<tls::kTicketKeySize>();
    count = 1;
  } else if (PyTuple_Check(value) || PyList_Check(value)) {
    // Only a list or tuple gets here, so this returns the same object with a new reference, which
    // is held until keys.set has read the keys.
    fast = PySequence_Fast(value, kMessage);
    if (fast == nullptr) return false;
    count = static_cast<size_t>(PySequence_Fast_GET_SIZE(fast));
    // With a count of 0 or 3 the loop body never runs, so `given` is not indexed past its two
    // entries. The first key that is not 32 bytes stops the loop, and both failures share one
    // message.
    bool valid = count == 1 || count == 2;
    for (size_t i = 0; valid && i < count; ++i) {
      PyObject* key = PySequence_Fast_GET_ITEM(fast, static_cast<Py_ssize_t>(i));
      valid = PyBytes_Check(key) && PyBytes_GET_SIZE(key) == 32;
      if (valid) given[i] = bytes_view(key).first<tls::kTicketKeySize>();
    }
    if (!valid) {
      Py_DECREF(fast);
      PyErr_SetString(PyExc_ValueError, kMessage);
      return false;
    }
  } else {
    // TypeError is for the wrong kind of argument; a wrong length or number of keys is a
    // ValueError, with the same text.
    PyErr_SetString(PyExc_TypeError, kMessage);
    return false;
  }
  // A drawn key is this connection's alone: no other server can open its
  // tickets, so it needs no early-data record (and takes none of the
  // process's slots).
  Error error = keys.set(given[0], count == 2 ? &given[1] : nullptr,
                         value == Py_None ? nullptr : &tls::EarlyDataRegistry::process());
  // given[0] may point at `drawn`, so the wipe and the release of `fast` wait until keys.set has
  // read them. Both come before the error test and thus happen on failure too.
  tls::wipe_secret(drawn);
  Py_XDECREF(fast);
  if (error != Error::None) {
    PyErr_NoMemory();
    return false;
  }
  return true;
}

// The resumption arguments (identity and PSK, and on a client the ticket age
// and early-data request), checked in order.
bool check_resumption(const Resumption& resumption, PyObject* ticket_age, bool early_data, bool client,
                      uint32_t& age_out) {
  // nullptr (no resumption object) and None (an attribute without a value) both count as not
  // given.
  bool identity_given = resumption.identity != nullptr && resumption.identity != Py_None;
  bool psk_given = resumption.psk != nullptr && resumption.psk != Py_None;
  if (identity_given || psk_given) {
    // Reached when at least one is given, so this catches an identity without a PSK and a PSK
    // without an identity.
    if (!identity_given || !psk_given) {
      PyErr_SetString(PyExc_ValueError, "resumption_identity and resumption_psk must be provided together");
      return false;
    }
    if (!require_bytes(resumption.identity, "resumption_identity") || !require_bytes(resumption.psk, "resumption_psk"))
      return false;
    Py_ssize_t identity_length = PyBytes_GET_SIZE(resumption.identity);
    // A TLS 1.3 PSK identity has a two-byte length and may not be empty, hence 1..65535.
    if (identity_length < 1 || identity_length > 65535) {
      PyErr_SetString(PyExc_ValueError, "resumption_identity must be 1..65535 bytes");
      return false;
    }
    if (PyBytes_GET_SIZE(resumption.psk) != 32) {
      PyErr_SetString(PyExc_ValueError, "resumption_psk must be exactly 32 bytes");
      return false;
    }
    if (client && ticket_age != Py_None) {
      unsigned long long age = PyLong_AsUnsignedLongLong(ticket_age);
      // Negative numbers and non-integers leave the conversion's own exception. 2^64-1 equals the
      // marker but sets no exception, so it goes on to the range test, as does 4294967296; both
      // get the ValueError.
      if (age == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
      if (age > 4294967295ULL) {
        PyErr_SetString(PyExc_ValueError, "obfuscated_ticket_age must fit in uint32");
        return false;
      }
      // age_out is written only when an age was given; otherwise the caller's initial 0 stands.
      age_out = static_cast<uint32_t>(age);
    }
    return true;
  }
  // Without a session, an age or an early-data request has nothing to apply to, so it is refused
  // instead of ignored. A server passes None and false and gets past both tests.
  if (client && ticket_age != Py_None) {
    PyErr_SetString(PyExc_ValueError, "obfuscated_ticket_age requires resumption_identity and resumption_psk");
    return false;
  }
  if (client && early_data) {
    PyErr_SetString(PyExc_ValueError, "early_data requires resumption_identity and resumption_psk");
    return false;
  }
  return true;
}

// The bare protocol name without a terminating NUL, so sizeof gives 2. It has static storage, so
// the client configuration can point at it directly.
const uint8_t kDefaultAlpn[] = {'h', '3'};

// The 4 or 16 bytes of an IPv4 or IPv6 literal (brackets allowed around
// IPv6), or nullopt for a host name.
std::optional<size_t> parse_ip_literal(std::span<const uint8_t> name, std::array<uint8_t, 16>& out) {
  // The cap keeps the copy inside text[72]. The longest textual IPv6 address has 45 characters, so
  // a longer name is treated as a host name.
  if (name.empty() || name.size() > 64) return std::nullopt;
  // Zero-filled: at most 64 bytes are copied in, so the string inet_pton reads is terminated.
  char text[72] = {};
  size_t start = 0, end = name.size();
  // For "[::1]" start is 1 and end is 4, so "::1" is copied. "[]" is too short to hold an address
  // and stays a host name.
  if (name.front() == '[' && name.back() == ']' && name.size() > 2) {
    start = 1;
    end = name.size() - 1;
  }
  std::memcpy(text, name.data() + start, end - start);
  // IPv4 is tried first and fills just the first 4 bytes of `out`; the returned size tells the
  // caller how many bytes count.
  if (inet_pton(AF_INET, text, out.data()) == 1) return size_t{4};
  if (inet_pton(AF_INET6, text, out.data()) == 1) return size_t{16};
  return std::nullopt;
}

// The client's trust keywords. With no trust, no pin and no opt-out, the
// system's authorities verify the server, as a browser or curl would.
bool read_server_authentication(PyObject* trust, PyObject* pinned_public_key, PyObject* verify_time, bool insecure,
                                tls::ClientHandshakeConfig& handshake) {
  if (trust != Py_None) {
    handshake.trust_anchors = trust_store_anchors(trust);
    if (!handshake.trust_anchors) {
      PyErr_SetString(PyExc_TypeError, "trust must be a wirl.TrustStore");
      return false;
    }
  }
  if (pinned_public_key != Py_None) {
    if (!require_bytes(pinned_public_key, "pinned_public_key")) return false;
    std::span<const uint8_t> pin = bytes_view(pinned_public_key);
    // The digest is filled by a copy of its full size, so a pin of another length has to be
    // refused first.
    if (pin.size() != tls::kSha256Size) {
      PyErr_SetString(PyExc_ValueError,
                      "pinned_public_key must be the 32-byte SHA-256 of the server's SubjectPublicKeyInfo");
      return false;
    }
    tls::Digest digest{};
    std::memcpy(digest.data(), pin.data(), digest.size());
    handshake.pinned_public_key = digest;
  }
  if (verify_time != Py_None) {
    if (!PyLong_Check(verify_time) && !PyFloat_Check(verify_time)) {
      PyErr_SetString(PyExc_TypeError, "verify_time must be seconds since the epoch (int or float)");
      return false;
    }
    double seconds = PyFloat_AsDouble(verify_time);
    // -1.0 is both the error marker and a possible input. An int too large for a double leaves
    // OverflowError pending; a plain -1 has no exception and fails the range test below.
    if (seconds == -1.0 && PyErr_Occurred()) return false;
    // Written as a negated range so that NaN is refused as well: its comparisons are false, and
    // converting it to an integer would be undefined.
    if (!(seconds >= 0 && seconds < 253402300800.0)) {  // before the year 10000
      PyErr_SetString(PyExc_ValueError, "verify_time is out of range");
      return false;
    }
    // The fraction is cut off: 1.9 becomes 1.
    handshake.server_identity.time = static_cast<int64_t>(seconds);
  }
  // Reads server_certificate, so the caller must have stored it before this call. verify_time is
  // no source of trust and does not count: given alone, it still leads to the system's
  // authorities.
  bool configured = handshake.trust_anchors || handshake.pinned_public_key || handshake.server_certificate;
  if (insecure) {
    if (configured) {
      PyErr_SetString(PyExc_ValueError, "insecure_skip_verification cannot be combined with trust or a pin");
      return false;
    }
    handshake.skip_verification = true;
    return true;
  }
  if (!configured) {
    handshake.trust_anchors = system_trust_anchors();
    if (!handshake.trust_anchors) return false;
  }
  return true;
}

// Credentials built by _server_credentials: a capsule owning one
// tls::ServerCredentials, which never changes once built.
constexpr const char* kSharedCredentialsName = "wirl._wirl.ServerCredentials";

// The capsule's destructor. The name has to be the one used at creation, because
// PyCapsule_GetPointer returns null for any other.
void free_shared_credentials(PyObject* capsule) {
  delete static_cast<tls::ServerCredentials*>(PyCapsule_GetPointer(capsule, kSharedCredentialsName));
}

// The credentials inside a _server_credentials object, or null for any
// other object.
const tls::ServerCredentials* shared_credentials_of(PyObject* object) {
  // PyCapsule_IsValid tests the name without raising, so None, a dictionary or a foreign capsule
  // gives null with no exception pending. The result is borrowed: whoever keeps it must keep the
  // capsule too.
  if (!PyCapsule_CheckExact(object) || !PyCapsule_IsValid(object, kSharedCredentialsName)) return nullptr;
  return static_cast<const tls::ServerCredentials*>(PyCapsule_GetPointer(object, kSharedCredentialsName));
}

// Returns nullptr so that the constructor can return the call directly.
PyObject* raise_quic_violation() {
  PyErr_SetString(RemoteProtocolErrorType, "QUIC protocol violation");
  return nullptr;
}

}  // namespace

// Builds server credentials once, so that several connections can share them through a capsule.
// `reader` stays in scope until the build is done because its input points into the dictionary's
// values.
PyObject* h3_server_credentials(PyObject*, PyObject* credentials) {
  CredentialsReader reader;
  if (!reader.read(credentials)) return nullptr;
  auto built = std::unique_ptr<tls::ServerCredentials>(new (std::nothrow) tls::ServerCredentials());
  if (!built) return PyErr_NoMemory();
  if (!raise_credentials(tls::build_server_credentials(reader.input, *built))) return nullptr;
  PyObject* capsule = PyCapsule_New(built.get(), kSharedCredentialsName, free_shared_credentials);
  if (capsule == nullptr) return nullptr;
  // Ownership moves only after the capsule exists. Released earlier, the credentials would leak if
  // PyCapsule_New failed; not released at all, they would be deleted twice.
  built.release();
  return capsule;
}

// Gives code outside this file's unnamed namespace the same draw, with the same exceptions.
bool h3_draw_random(std::span<uint8_t> out) { return draw_random(out); }

PyObject* new_h3_connection(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The order must agree with the format string and the list of addresses in the parse call; a new
  // keyword needs an entry in all three places.
  static const char* keywords[] = {"role",
                                   "protocol",
                                   "credentials",
                                   "transport_params",
                                   "random",
                                   "ephemeral_seed",
                                   "alpn",
                                   "connection_id",
                                   "server_name",
                                   "server_certificate",
                                   "resumption",
                                   "obfuscated_ticket_age",
                                   "early_data",
                                   "remembered_transport_params",
                                   "validation_token",
                                   "trust",
                                   "pinned_public_key",
                                   "verify_time",
                                   "insecure_skip_verification",
                                   "ticket_key",
                                   "key_log",
                                   nullptr};
  long role = 0;
  long protocol = 3;
  // These are borrowed references. None stands for "not given" throughout, so passing None
  // explicitly has the same effect as leaving the argument out.
  PyObject* credentials = Py_None;
  PyObject* transport_params = Py_None;
  PyObject* random = Py_None;
  PyObject* ephemeral_seed = Py_None;
  PyObject* alpn = Py_None;
  PyObject* connection_id = Py_None;
  PyObject* server_name = Py_None;
  PyObject* server_certificate = Py_None;
  PyObject* resumption_object = Py_None;
  PyObject* ticket_age = Py_None;
  PyObject* early_data_object = Py_None;
  PyObject* remembered = Py_None;
  PyObject* validation_token = Py_None;
  PyObject* trust = Py_None;
  PyObject* pinned_public_key = Py_None;
  PyObject* verify_time = Py_None;
  PyObject* insecure_object = Py_None;
  PyObject* ticket_key = Py_None;
  PyObject* key_log = Py_None;
  // `role` is required, `protocol` is optional, and what follows the $ can be passed by keyword
  // only.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "l|l$OOOOOOOOOOOOOOOOOOO:H3Connection", const_cast<char**>(keywords),
                                   &role, &protocol, &credentials, &transport_params, &random, &ephemeral_seed,
                                   &alpn, &connection_id, &server_name, &server_certificate, &resumption_object,
                                   &ticket_age, &early_data_object, &remembered, &validation_token, &trust,
                                   &pinned_public_key, &verify_time, &insecure_object, &ticket_key, &key_log))
    return nullptr;
  if (protocol != 3) {
    PyErr_SetString(PyExc_ValueError,
                    "protocol does not match this Connection subclass; construct wirl.Connection to choose by protocol");
    return nullptr;
  }
  if (role != kServer && role != kClient) {
    PyErr_SetString(PyExc_ValueError, "role must be wirl.SERVER or wirl.CLIENT");
    return nullptr;
  }
  bool client = role == kClient;
  quic::Role quic_role = client ? quic::Role::Client : quic::Role::Server;

  // Transport parameters: the role's defaults, or the dictionary over them.
  quic::TransportParameters local_parameters;
  // Holds the encoded form of local_parameters. Both are filled by the same call, so what is sent
  // and what is applied locally agree.
  ByteBuffer encoded_parameters;
  if (transport_params == Py_None) {
    if (quic::default_transport_parameters(quic_role, local_parameters, encoded_parameters) != Error::None)
      return PyErr_NoMemory();
  } else {
    quic::TransportParametersInput input;
    // Keeps the reset token's buffer exported while `input` points into it; it is released at the
    // end of this block, after the check has run.
    HeldBuffer token;
    if (!read_transport_parameters_input(transport_params, input, token)) return nullptr;
    if (!raise_transport_parameters(
            quic::read_transport_parameters(quic_role, input, local_parameters, encoded_parameters)))
      return nullptr;
  }

  // Credentials: their shape is checked for both roles. Shared credentials
  // were checked and built when they were made.
  CredentialsReader credentials_reader;
  const tls::ServerCredentials* shared_credentials = shared_credentials_of(credentials);
  // The reader stays empty for None and for shared credentials. A server uses its input again
  // below to build the credentials; a client's are checked for shape and then not used.
  if (credentials != Py_None && shared_credentials == nullptr) {
    if (!credentials_reader.read(credentials)) return nullptr;
    if (!raise_credentials(tls::check_credentials_fields(credentials_reader.input))) return nullptr;
  }

  Resumption resumption;
  if (resumption_object != Py_None) {
    resumption.given = true;
    // Attribute access can run Python code and fail, so each result is tested at once. What was
    // already fetched is released by Resumption's destructor.
    resumption.identity = PyObject_GetAttrString(resumption_object, "identity");
    if (resumption.identity == nullptr) return nullptr;
    resumption.psk = PyObject_GetAttrString(resumption_object, "psk");
    if (resumption.psk == nullptr) return nullptr;
    // On a server the two origin attributes are not read and stay nullptr.
    if (client) {
      resumption.server_name = optional_attribute(resumption_object, "server_name");
      if (resumption.server_name == nullptr) return nullptr;
      resumption.server_leaf_hash = optional_attribute(resumption_object, "server_leaf_hash");
      if (resumption.server_leaf_hash == nullptr) return nullptr;
    }
  }
  // PyObject_IsTrue accepts any object and returns -1 when its truth test raises, so the result is
  // kept as an int until that has been ruled out.
  int early_data_truth = early_data_object == Py_None ? 0 : PyObject_IsTrue(early_data_object);
  if (early_data_truth < 0) return nullptr;
  bool early_data = early_data_truth != 0;
  int insecure_truth = insecure_object == Py_None ? 0 : PyObject_IsTrue(insecure_object);
  if (insecure_truth < 0) return nullptr;

  auto binding = std::unique_ptr<H3Binding>(new (std::nothrow) H3Binding(quic_role));
  if (!binding) return PyErr_NoMemory();
  if (key_log != Py_None) {
    if (!PyCallable_Check(key_log)) {
      PyErr_SetString(PyExc_TypeError, "key_log must be a callable taking one key log line (str)");
      return nullptr;
    }
    // The argument is borrowed for this call, while the binding lives on with the connection, so
    // it needs a reference of its own.
    binding->key_log.object = Py_NewRef(key_log);
    binding->setup.key_log = true;
  }

  if (!client) {
    // The first row that applies decides the message, so the order of rows is visible when several
    // are given. early_data and insecure_skip_verification go by truth value, so False passes on a
    // server; the others must be None.
    const struct {
      bool given;
      const char* message;
    } client_only[] = {
        {server_certificate != Py_None, "server_certificate is only valid for HTTP/3 clients"},
        {ticket_age != Py_None, "obfuscated_ticket_age is only valid for HTTP/3 clients"},
        {early_data, "early_data is only valid for HTTP/3 clients"},
        {remembered != Py_None, "remembered_transport_params is only valid for HTTP/3 clients"},
        {validation_token != Py_None, "validation_token is only valid for HTTP/3 clients"},
        {trust != Py_None, "trust is only valid for HTTP/3 clients"},
        {pinned_public_key != Py_None, "pinned_public_key is only valid for HTTP/3 clients"},
        {verify_time != Py_None, "verify_time is only valid for HTTP/3 clients"},
        {insecure_truth != 0, "insecure_skip_verification is only valid for HTTP/3 clients"},
    };
    for (const auto& check : client_only) {
      if (check.given) {
        PyErr_SetString(PyExc_ValueError, check.message);
        return nullptr;
      }
    }
    h3::ServerSetup& setup = binding->setup;
    // Missing values are drawn in a fixed order: random, ephemeral_seed, whatever generated
    // credentials need, then the ticket key. Moving a step changes which bytes each one gets from
    // a repeatable os.urandom.
    if (!fixed_32(random, "random must be exactly 32 bytes", setup.random)) return nullptr;
    if (!fixed_32(ephemeral_seed, "ephemeral_seed must be exactly 32 bytes", setup.ephemeral_seed)) return nullptr;
    uint32_t unused_age = 0;
    if (!check_resumption(resumption, Py_None, false, false, unused_age)) return nullptr;
    if (shared_credentials != nullptr) {
      // setup.shared_credentials is a plain pointer into the capsule, so the binding takes a
      // reference to keep the capsule alive as long as the setup.
      Py_INCREF(credentials);
      binding->credentials_owner.object = credentials;
      setup.shared_credentials = shared_credentials;
    } else if (credentials == Py_None) {
      // Passes the three-way result through, so a wrong length reaches the generator as
      // WrongLength with no exception set yet.
      auto draw = [](std::span<uint8_t, 32> seed) { return draw_random_bytes(seed); };
      if (!raise_credentials(tls::generate_server_credentials(draw, setup.credentials))) return nullptr;
    } else if (!raise_credentials(tls::build_server_credentials(credentials_reader.input, setup.credentials))) {
      return nullptr;
    }
    // check_resumption has already made sure that identity and PSK come together and that the PSK
    // is 32 bytes, so testing the identity is enough for the copy below.
    if (resumption.identity != nullptr && resumption.identity != Py_None) {
      setup.has_resumption = true;
      if (!setup.resumption_identity.append(bytes_view(resumption.identity))) return PyErr_NoMemory();
      std::memcpy(setup.resumption_psk.data(), PyBytes_AS_STRING(resumption.psk), 32);
    }
    setup.local_parameters = local_parameters;
    // Can be moved because the server branch does not read it again; the client branch takes a
    // view instead.
    setup.transport_parameters = std::move(encoded_parameters);
    if (alpn == Py_None) {
      if (!setup.alpn.append(kDefaultAlpn, sizeof kDefaultAlpn)) return PyErr_NoMemory();
    } else {
      HeldBuffer alpn_bytes;
      // A server accepts any simple buffer here, while a client requires bytes, because its
      // configuration keeps a view of the object.
      if (!alpn_bytes.take(alpn)) return nullptr;
      if (!setup.alpn.append(alpn_bytes.view())) return PyErr_NoMemory();
    }
    if (!read_ticket_keys(ticket_key, setup.ticket_keys)) return nullptr;
    // The engine is given a pointer to the binding's own setup. That address holds because the
    // binding is on the heap and binding.release() below hands over the pointer without moving the
    // object.
    binding->engine.set_server_setup(&binding->setup);
  } else {
    if (ticket_key != Py_None) {
      PyErr_SetString(PyExc_ValueError, "ticket_key is only valid for HTTP/3 servers");
      return nullptr;
    }
    // Collects views and pointers instead of copies, so whatever it refers to has to live until
    // start_client returns. That is why several locals are declared outside the `if` that fills
    // them.
    quic::ClientConnectionConfig config;
    if (!fixed_32(random, "random must be exactly 32 bytes", config.handshake.random)) return nullptr;
    if (!fixed_32(ephemeral_seed, "ephemeral_seed must be exactly 32 bytes", config.handshake.ephemeral_seed))
      return nullptr;
    // The default ID is always drawn, so the draws a client makes do not
    // depend on which arguments it was given.
    std::array<uint8_t, 8> default_id{};
    if (!draw_random(default_id)) return nullptr;
    if (connection_id == Py_None) {
      (void)quic::ConnectionId::from_bytes(default_id, config.connection_id);
    } else {
      if (!require_bytes(connection_id, "connection_id")) return nullptr;
      std::span<const uint8_t> id = bytes_view(connection_id);
      // An empty ID is tested separately; the upper limit is left to from_bytes, whose refusal
      // leads to the same message.
      if (id.empty() || !quic::ConnectionId::from_bytes(id, config.connection_id)) {
        PyErr_SetString(PyExc_ValueError, "connection_id must be 1..20 bytes");
        return nullptr;
      }
    }
    if (alpn == Py_None) {
      config.handshake.alpn = {kDefaultAlpn, sizeof kDefaultAlpn};
    } else {
      if (!require_bytes(alpn, "alpn")) return nullptr;
      config.handshake.alpn = bytes_view(alpn);
    }
    // Declared out here because server_identity.name may point into it until start_client has run.
    std::array<uint8_t, 16> address{};
    if (server_name != Py_None) {
      if (!require_bytes(server_name, "server_name")) return nullptr;
      std::span<const uint8_t> name = bytes_view(server_name);
      config.handshake.requested_server_name = name;
      std::optional<size_t> address_size = parse_ip_literal(name, address);
      if (address_size) {
        // RFC 6066 §3: an address is not a host name and is not sent as
        // one; the certificate must name it in an IP address entry.
        config.handshake.server_identity.name = {address.data(), *address_size};
        config.handshake.server_identity.is_ip_address = true;
      } else {
        config.handshake.server_name = name;
        config.handshake.server_identity.name = name;
      }
    }
    if (server_certificate != Py_None) {
      if (!require_bytes(server_certificate, "server_certificate")) return nullptr;
      // None is the way to give no pin, so an empty value is refused instead of being taken for a
      // certificate.
      if (PyBytes_GET_SIZE(server_certificate) == 0) {
        PyErr_SetString(PyExc_ValueError, "server_certificate must not be empty");
        return nullptr;
      }
      config.handshake.server_certificate = bytes_view(server_certificate);
    }
    // Has to follow the server_certificate step, which it counts as a pin, and come before
    // session_origin, which reads the pinned key.
    if (!read_server_authentication(trust, pinned_public_key, verify_time, insecure_truth != 0, config.handshake))
      return nullptr;
    // Lives to the end of the client branch, since config.token points into its buffer.
    HeldBuffer token;
    if (validation_token != Py_None) {
      if (!token.take(validation_token)) return nullptr;
      if (token.view().empty()) {
        PyErr_SetString(PyExc_ValueError, "validation_token must not be empty");
        return nullptr;
      }
      config.token = token.view();
    }
    uint32_t age = 0;
    if (!check_resumption(resumption, ticket_age, early_data, true, age)) return nullptr;
    if (resumption.identity != nullptr && resumption.identity != Py_None) {
      tls::ClientPsk psk;
      psk.identity = bytes_view(resumption.identity);
      std::memcpy(psk.psk.data(), PyBytes_AS_STRING(resumption.psk), 32);
      psk.obfuscated_ticket_age = age;
      psk.early_data = early_data;
      // Needs the requested name, the certificate and the pin, so it runs after all of them have
      // been stored in config.handshake.
      if (!session_origin(resumption, config.handshake, psk.origin)) return nullptr;
      // The hash is copied into the binding, because the origin's views end with the constructor.
      if (psk.origin) binding->resumed_leaf_hash = psk.origin->server_leaf_hash;
      config.handshake.psk = psk;
    }
    if (config.handshake.requested_server_name) {
      binding->has_server_name = true;
      // A copy: the view in config points into an argument, while the binding outlives this call.
      if (!binding->server_name.append(*config.handshake.requested_server_name)) return PyErr_NoMemory();
    }
    config.handshake.transport_parameters = encoded_parameters.view();
    config.local_parameters = local_parameters;

    // Declared at this level since two pointers in config refer to it; inside the `if` they would
    // dangle before start_client.
    std::optional<quic::TransportParameters> remembered_parameters;
    HeldBuffer remembered_bytes;
    bool remembered_invalid = false;
    if (remembered != Py_None) {
      if (!remembered_bytes.take(remembered)) return nullptr;
      Result<quic::TransportParameters> decoded = quic::decode_transport_parameters(remembered_bytes.view());
      if (decoded.ok()) {
        remembered_parameters = decoded.value();
        config.remembered_parameters = &*remembered_parameters;
        config.handshake.remembered_transport_parameters = &*remembered_parameters;
      } else {
        // The error is held back until after start_client, so running out of memory there is
        // reported first. The engine starts without remembered parameters and is then freed with
        // the binding.
        remembered_invalid = true;
      }
    }
    // The constructor takes no time: the first flight is stamped 0 on the
    // caller's clock, but gives no RTT sample.
    config.clock_known = false;
    config.key_log = binding->key_log.object != nullptr;
    Error error = binding->engine.start_client(config, 0);
    // Tested ahead of the combined condition, so that a MemoryError is not reported as a protocol
    // violation.
    if (error == Error::OutOfMemory) return PyErr_NoMemory();
    if (error != Error::None || remembered_invalid) return raise_quic_violation();
    // Runs after start_client. If it fails, the constructor fails and the binding is freed.
    if (!deliver_key_log(*binding)) return nullptr;  // the early traffic secret
  }

  // Allocated last, when no other step can fail. If the allocation fails, the unique_ptr still
  // owns the binding and frees it.
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  auto* self = reinterpret_cast<ConnectionObject*>(object);
  self->protocol = Protocol::Http3;
  // Passes ownership to the Python object. Nothing after this point can fail, so the binding
  // cannot be lost.
  self->h3 = binding.release();
  self->has_engine = true;
  return object;
}

}  // namespace wirl::py
