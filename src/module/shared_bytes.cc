// Shared bytes tables, bucketed by length so a lookup compares at most a few
// candidates of the right size.
#include "module/shared_bytes.h"

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii.h"

namespace wirl::py {

namespace {

// Hands out ready-made Python bytes objects for common HTTP strings, so a match needs no new bytes
// object. init_shared_bytes must succeed before the other public functions run, because they
// dereference the tables it fills. A lookup then goes from the length to a bucket and compares the
// candidates there; a miss builds a new object from the input. field_tuple joins a name and a
// value obtained this way into one pair.
constexpr std::string_view kMethods[] = {"GET", "POST", "HEAD", "PUT", "DELETE",
                                         "CONNECT", "OPTIONS", "TRACE", "PATCH", "QUERY"};
constexpr std::string_view kVersions[] = {"1.1", "1.0", "2", "3"};  // HTTP/2 and HTTP/3 events carry "2" and "3"
constexpr std::string_view kReasons[] = {"OK", "Created", "Accepted", "No Content", "Moved Permanently",
                                         "Found", "Not Modified", "Bad Request", "Unauthorized", "Forbidden",
                                         "Not Found", "Internal Server Error", "Service Unavailable"};
constexpr std::string_view kNames[] = {
    "Host", "User-Agent", "Accept", "Accept-Encoding", "Accept-Language", "Connection", "Content-Type",
    "Content-Length", "Cookie", "Authorization", "Referer", "Cache-Control", "Origin", "Sec-Fetch-Site",
    "Sec-Fetch-Mode", "Sec-Fetch-Dest", "Upgrade-Insecure-Requests", "If-None-Match", "If-Modified-Since",
    "Range", "Pragma", "DNT", "X-Requested-With", "X-Forwarded-For", "X-Forwarded-Proto", "X-Real-IP",
    "Transfer-Encoding"};
constexpr std::string_view kValues[] = {
    "1", "*/*", "cors", "none", "close", "empty", "https", "chunked", "Upgrade", "no-cache", "identity",
    "navigate", "document", "text/html", "websocket", "max-age=0", "keep-alive", "text/plain", "same-origin",
    "gzip, deflate", "en-US,en;q=0.9", "XMLHttpRequest", "application/json", "gzip, deflate, br",
    "gzip, deflate, br, zstd", "application/x-www-form-urlencoded"};

// Serves as both the bucket count and the exclusive length limit for lookups. add indexes the
// buckets by length, so every table string must be shorter than this; the longest now,
// application/x-www-form-urlencoded, has 33 characters.
constexpr size_t kMaxShared = 40;  // longest shared string is shorter

class SharedTable {
 public:
  // text is only a view, so its characters must outlive the table. object is a reference that the
  // table owns.
  struct Entry {
    std::string_view text;
    PyObject* object;
  };

  bool add(std::string_view text) {
    PyObject* object = PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (object == nullptr) return false;
    buckets_[text.size()].push_back({text, object});
    return true;
  }

  // Borrowed reference or nullptr.
  PyObject* find(const uint8_t* p, size_t n) const {
    // Also keeps the index in range: the buckets are 0 to 39, so an input of 40 bytes must stop
    // here.
    if (n >= kMaxShared) return nullptr;
    for (const Entry& e : buckets_[n])
      if (std::memcmp(e.text.data(), p, n) == 0) return e.object;
    return nullptr;
  }

  // Case-insensitive lookup (ASCII letters only).
  PyObject* find_ignore_case(const uint8_t* p, size_t n) const {
    if (n >= kMaxShared) return nullptr;
    for (const Entry& e : buckets_[n])
      if (ascii::equals_ignore_case(reinterpret_cast<const uint8_t*>(e.text.data()), p, n)) return e.object;
    return nullptr;
  }

  PyObject* get(const uint8_t* p, size_t n) const {
    if (PyObject* shared = find(p, n)) {
      Py_INCREF(shared);
      return shared;
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p), static_cast<Py_ssize_t>(n));
  }

 private:
  std::array<std::vector<Entry>, kMaxShared> buckets_;
};

// Process-wide and never freed: the module lives as long as the process.
SharedTable* methods;
SharedTable* versions;
SharedTable* reasons;
SharedTable* names;        // canonical and lower-case spellings
SharedTable* lower_names;  // lower-case spellings only
SharedTable* values;
PyObject* empty;
// The tables keep views into these strings, so they must not change once added. The fixed array
// never moves them.
std::array<std::string, std::size(kNames)> lower_name_storage;

template <size_t N>
bool fill(SharedTable*& table, const std::string_view (&texts)[N]) {
  table = new SharedTable();
  for (std::string_view text : texts)
    if (!table->add(text)) return false;
  return true;
}

}  // namespace

bool init_shared_bytes() {
  // empty is assigned last, so a non-null value means that every table is filled and a repeated
  // call has nothing to do.
  if (empty != nullptr) return true;
  if (!fill(methods, kMethods) || !fill(versions, kVersions) || !fill(reasons, kReasons) ||
      !fill(names, kNames) || !fill(values, kValues))
    return false;
  lower_names = new SharedTable();
  for (size_t i = 0; i < std::size(kNames); ++i) {
    std::string& lower = lower_name_storage[i];
    lower.assign(kNames[i]);
    for (char& c : lower) c = static_cast<char>(ascii::lower(static_cast<uint8_t>(c)));
    // Exact lookups in names then share both Host and host, while HOST gets a new object.
    // lower_names stays separate so that a case-insensitive search cannot return the canonical
    // spelling.
    if (!names->add(lower) || !lower_names->add(lower)) return false;
  }
  empty = PyBytes_FromStringAndSize(nullptr, 0);
  return empty != nullptr;
}

PyObject* method_bytes(const uint8_t* p, size_t n) { return methods->get(p, n); }
PyObject* version_bytes(const uint8_t* p, size_t n) { return versions->get(p, n); }
PyObject* reason_bytes(const uint8_t* p, size_t n) { return reasons->get(p, n); }
PyObject* header_name_bytes(const uint8_t* p, size_t n) { return names->get(p, n); }
PyObject* header_value_bytes(const uint8_t* p, size_t n) { return values->get(p, n); }

// HOST finds the shared host; a name outside the table, such as X-Foo, is copied as x-foo.
PyObject* lower_header_name_bytes(const uint8_t* p, size_t n) {
  if (PyObject* shared = lower_names->find_ignore_case(p, n)) {
    Py_INCREF(shared);
    return shared;
  }
  // A null source leaves the contents uninitialised; the loop below fills them before any other
  // code sees the object. With n of 0 it writes nothing.
  PyObject* result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
  if (result == nullptr) return nullptr;
  auto* out = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(result));
  for (size_t i = 0; i < n; ++i) out[i] = ascii::lower(p[i]);
  return result;
}

PyObject* empty_bytes() {
  Py_INCREF(empty);
  return empty;
}

PyObject* field_tuple(const uint8_t* name, size_t name_size, const uint8_t* value, size_t value_size,
                      bool lowercase_name) {
  PyObject* name_object = lowercase_name ? lower_header_name_bytes(name, name_size) : header_name_bytes(name, name_size);
  if (name_object == nullptr) return nullptr;
  PyObject* value_object = header_value_bytes(value, value_size);
  if (value_object == nullptr) {
    Py_DECREF(name_object);
    return nullptr;
  }
  PyObject* tuple = PyTuple_New(2);
  if (tuple == nullptr) {
    Py_DECREF(name_object);
    Py_DECREF(value_object);
    return nullptr;
  }
  // The tuple takes over both references here, so neither is released afterwards.
  PyTuple_SET_ITEM(tuple, 0, name_object);
  PyTuple_SET_ITEM(tuple, 1, value_object);
  return tuple;
}

}  // namespace wirl::py
