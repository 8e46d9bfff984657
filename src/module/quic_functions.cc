// Module-level QUIC helpers for an endpoint that routes datagrams before a
// connection exists: parse_datagram_header, _build_version_negotiation and
// _build_retry; and _server_credentials, which lets an endpoint build its
// server credentials once (defined with the H3Connection arguments).
#include "module/quic_functions.h"

#include "common/byte_buffer.h"
#include "module/convert.h"
#include "module/errors.h"
#include "module/h3_connection.h"
#include "module/header_list.h"
#include "module/results.h"
#include "quic/datagram_header.h"
#include "quic/stateless_packets.h"
#include "tls/retry_integrity.h"

namespace wirl::py {

namespace {

// Only the pointer and size are carried over, so the span is valid no longer than the bytes object
// behind the slice.
std::span<const uint8_t> span_of(Slice s) { return {s.data, s.size}; }

// Works in two stages: the inner block parses the datagram and copies the fields into an argument
// tuple, and the record is built from that tuple after the block has ended. `args` is declared
// outside so that it outlives the buffer view.
PyObject* parse_datagram_header(PyObject*, PyObject* datagram) {
  PyObject* args;
  {
    // The parsed header's spans point into this view of `datagram`: the
    // record's bytes are copied out before the view is released (a second
    // export could hand out other memory, or none).
    ReceivedBytes bytes(datagram);
    if (!bytes) return nullptr;
    Result<quic::DatagramHeader> parsed = quic::parse_datagram_header(bytes.span());
    if (!parsed.ok()) {
      // Running out of memory says nothing about the datagram, so it is kept apart; every other
      // parse error is reported as a malformed header.
      if (parsed.error() == Error::OutOfMemory) return PyErr_NoMemory();
      PyErr_SetString(RemoteProtocolErrorType, "malformed QUIC packet header");
      return nullptr;
    }
    const quic::DatagramHeader& h = parsed.value();
    // The tuple order is the record's argument order: destination ID, source ID, version,
    // long-header flag, Initial flag, token. The N items hand over their new references, and k
    // expects an unsigned long, hence the cast of the version.
    args = Py_BuildValue("(NNkNNN)", new_bytes(h.destination_connection_id), new_bytes(h.source_connection_id),
                         static_cast<unsigned long>(h.version), PyBool_FromLong(h.is_long_header),
                         PyBool_FromLong(h.is_initial), new_bytes(h.token));
  }
  // Building the record calls into the package's Python module: no borrowed
  // bytes are left to outlive.
  return make_result(ResultClass::DatagramHeader, args);
}

PyObject* build_version_negotiation(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "_build_version_negotiation() takes exactly 2 arguments (%zd given)", nargs);
    return nullptr;
  }
  Slice a, b;
  // Both slices borrow from the arguments, which the caller keeps alive for the whole call, so no
  // references are taken.
  if (!bytes_argument(args[0], a) || !bytes_argument(args[1], b)) return nullptr;
  ByteBuffer out;
  // `a` and `b` are the received packet's Destination and Source Connection
  // IDs; the reply echoes them crosswise (its DCID is `b`).
  Error error = quic::build_version_negotiation(span_of(a), span_of(b), out);
  // An over-long ID is the one failure the caller can correct, so it becomes a ValueError; other
  // errors go through raise_error.
  if (error == Error::TooLarge) {
    PyErr_SetString(PyExc_ValueError, "connection IDs must be at most 20 bytes");
    return nullptr;
  }
  if (error != Error::None) return raise_error(error);
  return new_bytes(out.view());
}

// Converts the arguments, lets check_retry_arguments judge them, and builds the packet only when
// no problem is found. The four byte strings are borrowed as spans, so they are not copied on the
// way in.
PyObject* build_retry(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"original_destination_connection_id", "client_source_connection_id",
                                   "server_source_connection_id", "token", "version", nullptr};
  // Only `version_object` starts as null; it is the one optional argument, and null is how its
  // absence is noticed below.
  PyObject *odcid_object, *client_object, *server_object, *token_object, *version_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|O:_build_retry", const_cast<char**>(keywords), &odcid_object,
                                   &client_object, &server_object, &token_object, &version_object))
    return nullptr;
  Slice odcid, client, server, token;
  if (!bytes_argument(odcid_object, odcid) || !bytes_argument(client_object, client) ||
      !bytes_argument(server_object, server) || !bytes_argument(token_object, token))
    return nullptr;
  quic::RetryArguments arguments{span_of(odcid), span_of(client), span_of(server), span_of(token)};
  // When the version is omitted, the default held by RetryArguments stays in force.
  if (version_object != nullptr) {
    unsigned long long version = PyLong_AsUnsignedLongLong(version_object);
    if (version == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      // Only a number out of range is turned into a version. For example, -1 or 2 to the power 64
      // becomes 0 and is then judged by the check below, whereas a non-integer keeps its
      // TypeError.
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return nullptr;
      PyErr_Clear();
      version = 0;  // not representable: certainly not version 1
    }
    arguments.version = version;
  }
  // Indexed by the numeric value of RetryArgumentProblem, so the strings must stay in the order of
  // that enum, and a new enumerator needs a string here. The null entry belongs to None, which the
  // condition below keeps from being looked up.
  static const char* const kProblems[] = {
      nullptr,
      "only QUIC version 1 Retry packets are supported",
      "original_destination_connection_id must be 8..20 bytes",
      "client_source_connection_id must be at most 20 bytes",
      "server_source_connection_id must be 1..20 bytes",
      "token must not be empty",
  };
  if (quic::RetryArgumentProblem problem = quic::check_retry_arguments(arguments);
      problem != quic::RetryArgumentProblem::None) {
    PyErr_SetString(PyExc_ValueError, kProblems[static_cast<int>(problem)]);
    return nullptr;
  }
  ByteBuffer out;
  // The function that computes the integrity tag is passed in as an argument, so the packet
  // builder receives it from this call.
  if (Error e = quic::build_retry(arguments, tls::retry_integrity_tag_over_pseudo_packet, out); e != Error::None)
    return raise_error(e);
  return new_bytes(out.view());
}

}  // namespace

// The module definition points at this table, so it must live as long as the module. In each
// docstring the text before the "--" line is the signature that CPython exposes separately, so its
// name and closing parenthesis must keep that form. The as_cfunction entries have signatures other
// than the plain two-argument one, and their flags must match the parameters each function
// declares.
PyMethodDef quic_module_functions[] = {
    {"parse_datagram_header", parse_datagram_header, METH_O,
     "parse_datagram_header(datagram, /)\n--\n\n"
     "The routing fields of the first QUIC packet of a datagram, as a\n"
     "wirl.results.DatagramHeader (connection IDs, version, long header,\n"
     "Initial, token); a short header does not give its destination ID's\n"
     "length, so its IDs come back empty: take the ID from the datagram\n"
     "with the length your endpoint issues.\n"
     "For routing datagrams to connections before any exists.\n\n"
     "Raises RemoteProtocolError for a malformed header."},
    {"_build_version_negotiation", as_cfunction(build_version_negotiation), METH_FASTCALL,
     "_build_version_negotiation(destination_connection_id, source_connection_id, /)\n--\n\n"
     "A Version Negotiation packet answering a packet with these connection\n"
     "IDs (echoed crosswise) and offering version 1."},
    {"_build_retry", as_cfunction(build_retry), METH_VARARGS | METH_KEYWORDS,
     "_build_retry(original_destination_connection_id, client_source_connection_id, "
     "server_source_connection_id, token, version=1)\n--\n\n"
     "A QUIC v1 Retry packet carrying `token`, with its integrity tag.\n\n"
     "Raises ValueError for a version other than 1 or bad ID lengths."},
    {"_server_credentials", h3_server_credentials, METH_O,
     "_server_credentials(credentials, /)\n--\n\n"
     "A TlsCredentials dictionary checked and built once (the key parsed,\n"
     "the chain copied, their match checked) into an opaque object that\n"
     "H3Connection accepts as `credentials` for any number of server\n"
     "connections. Raises what H3Connection raises for the dictionary."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace wirl::py
