// zelto.h: public interface of zeltocore, a networked key-value table library.
//
// Conventions of this library:
//  1. Keys are '/'-separated paths ("/robot/arm/angle"). A table
//     is a key prefix; an entry is a full key. Handles are plain 32-bit
//     integers; 0 is never a valid handle.
//  2. Values are immutable once handed to the library: build a Value, set its
//     payload, pass it to SetEntryTypeValue and do not touch it again.
//  3. Error model: "no such entry" is a null value (an invalid handle or an
//     entry that has never been written); "wrong kind" is told by
//     Value::type(). Calls on an invalid handle do nothing and return false,
//     0 or null. Nothing here throws except std::bad_alloc and the
//     std::system_error of thread creation.
//  4. Threads: every function may be called from any thread. Entry listeners
//     run on the instance's dispatcher thread, one at a time, in the order the
//     changes were made, never inside a call the caller is making into the
//     library. A listener may call back into the library (including
//     SetEntryTypeValue and Flush) without deadlock. A listener that throws
//     is stopped there: the library catches the exception, tells stderr of
//     that listener's first failure (with the entry and what was thrown),
//     keeps the listener registered and goes on with the next notification;
//     the change itself stays stored. The change feed treats a subscriber
//     that throws the same way (peer.h).
//  5. Out-parameters (a pointer a call writes to, such as `std::string*
//     error`) may be null: the call then does what it does and reports
//     nothing there. Pointers a call reads from or advances are REQUIRES.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#define ZELTO_API __attribute__((visibility("default")))

// Kinds of value. The numbers are part of the wire and API contract.
enum ZELTO_Type : uint32_t {
  ZELTO_UNASSIGNED = 0x00,
  ZELTO_BOOLEAN = 0x01,
  ZELTO_DOUBLE = 0x02,
  ZELTO_STRING = 0x04,
  ZELTO_BOOLEAN_ARRAY = 0x10,
  ZELTO_DOUBLE_ARRAY = 0x20,
};

// Bits of a listener mask and of EntryNotification::flags.
enum ZELTO_NotifyKind : unsigned {
  ZELTO_NOTIFY_IMMEDIATE = 0x01,  // deliver the current value once, at registration
  ZELTO_NOTIFY_LOCAL = 0x02,      // also deliver this instance's own writes
  ZELTO_NOTIFY_NEW = 0x04,        // another client gave a value to an entry that had none
  ZELTO_NOTIFY_DELETE = 0x08,     // reserved: entries are never deleted
  ZELTO_NOTIFY_UPDATE = 0x10,     // another client set the value (equal or not)
};

using ZELTO_Inst = uint32_t;
using ZELTO_Entry = uint32_t;
using ZELTO_EntryListener = uint32_t;

namespace zelto {

// One typed value with its change time (0 when the writer gives none).
// Arrays hold any number of elements here; the network bounds them
// (docs/protocol.md). Boolean array elements are 0 or 1.
class ZELTO_API Value {
 public:
  Value(ZELTO_Type type, uint64_t time) noexcept;

  static std::shared_ptr<Value> MakeBoolean(bool v, uint64_t time = 0);
  static std::shared_ptr<Value> MakeDouble(double v, uint64_t time = 0);
  static std::shared_ptr<Value> MakeString(std::string v, uint64_t time = 0);
  static std::shared_ptr<Value> MakeBooleanArray(std::vector<int> v, uint64_t time = 0);
  static std::shared_ptr<Value> MakeDoubleArray(std::vector<double> v, uint64_t time = 0);

  ZELTO_Type type() const noexcept { return m_type; }
  uint64_t time() const noexcept { return m_time; }
  bool IsBoolean() const noexcept { return m_type == ZELTO_BOOLEAN; }
  bool IsDouble() const noexcept { return m_type == ZELTO_DOUBLE; }
  bool IsString() const noexcept { return m_type == ZELTO_STRING; }
  bool IsBooleanArray() const noexcept { return m_type == ZELTO_BOOLEAN_ARRAY; }
  bool IsDoubleArray() const noexcept { return m_type == ZELTO_DOUBLE_ARRAY; }

  // Payload accessors, meant for the matching kind only; for another kind
  // they return 0, 0.0, an empty string or an empty array.
  int GetBoolean() const noexcept;
  double GetDouble() const noexcept;
  const std::string& GetString() const noexcept;
  const std::vector<int>& GetBooleanArray() const noexcept;
  const std::vector<double>& GetDoubleArray() const noexcept;

  // Payload setters. Each applies only to a value of its own kind and does
  // nothing to a value of another kind. Call them before the value is
  // handed to the library.
  void SetBoolean(int v) noexcept;
  void SetDouble(double v) noexcept;
  void SetString(std::string v);
  void SetBooleanArray(std::vector<int> v);  // any non-zero element becomes 1
  void SetDoubleArray(std::vector<double> v);

  // Same kind and same payload (doubles compared bit for bit, so NaN equals
  // NaN, in arrays too); the change time is not compared.
  bool operator==(const Value& other) const noexcept;

 private:
  ZELTO_Type m_type;
  uint64_t m_time;
  int m_boolean = 0;
  double m_double = 0.0;
  std::string m_string;
  std::vector<int> m_booleans;
  std::vector<double> m_doubles;
};

// What a listener receives.
struct EntryNotification {
  ZELTO_EntryListener listener = 0;
  ZELTO_Entry entry = 0;
  std::string name;  // full key
  // The new value, never null. It is the very object the entry holds after
  // this change: while GetEntryValue(entry) returns this same pointer, the
  // entry has not been written since.
  std::shared_ptr<const Value> value;
  unsigned flags = 0;  // ZELTO_NotifyKind bits that apply
};

using EntryListenerCallback = std::function<void(const EntryNotification&)>;

// One entry of a listing.
struct EntryInfo {
  std::string name;
  ZELTO_Entry entry = 0;
  std::shared_ptr<const Value> value;
};

// The default instance of the process, created on first use and never
// destroyed (so it outlives every static object that may still use it).
ZELTO_API ZELTO_Inst GetDefaultInstance();

// Separate instances, for tests and for tools that mirror a server.
// DestroyInstance stops the instance's threads (waiting for a listener in
// progress) and invalidates its handles; it must not be called from one of
// its own listeners. The default instance cannot be destroyed.
ZELTO_API ZELTO_Inst CreateInstance();
ZELTO_API void DestroyInstance(ZELTO_Inst inst);

// The entry handle of a full key, created on first use; the same key always
// yields the same handle. Returns 0 for an invalid instance or a key that is
// not a path (empty, no leading '/').
ZELTO_API ZELTO_Entry GetEntry(ZELTO_Inst inst, std::string_view key);
ZELTO_API std::string GetEntryName(ZELTO_Entry entry);
ZELTO_API ZELTO_Inst GetInstanceFromHandle(ZELTO_Entry entry);

// The current value (null: no such entry, or never written) and its kind.
ZELTO_API std::shared_ptr<const Value> GetEntryValue(ZELTO_Entry entry);
ZELTO_API ZELTO_Type GetEntryType(ZELTO_Entry entry);

// Gives the entry the value, changing its kind when it differs. The write is
// visible at once to this instance and goes out to other clients as soon as
// the publisher is free (no Flush is needed). Listeners registered with
// ZELTO_NOTIFY_LOCAL hear it; others do not. Returns false for an invalid
// handle or a null value.
ZELTO_API bool SetEntryTypeValue(ZELTO_Entry entry, std::shared_ptr<Value> value);

// Gives the entry the value only while it still holds `expected` (the very
// object: a notification's value, or what GetEntryValue returned), checked
// and written under the instance's lock, so no other write can land between
// the check and the write. For corrections that must never overwrite a newer
// write. A non-empty `reason` says why `expected` was corrected; a server
// tells it to the client that wrote `expected` (GetCorrectionReason in
// peer.h). Returns true when it wrote; false when the entry holds something
// else, for an invalid handle or a null value.
ZELTO_API bool SetEntryTypeValueIf(ZELTO_Entry entry, const std::shared_ptr<const Value>& expected,
                                   std::shared_ptr<Value> value, std::string_view reason = {});

// Gives several entries of one instance their values as one write: all are
// stored under one lock of the instance, listeners hear them in this order,
// and the change feed hands them to subscribers in one batch, so no client
// ever sees some of them without the others. Entries of another instance or
// invalid handles are skipped. Returns false for an invalid instance.
ZELTO_API bool SetEntryTypeValues(ZELTO_Inst inst,
                                  std::vector<std::pair<ZELTO_Entry, std::shared_ptr<Value>>> writes);

// Every entry with a value whose key starts with prefix, sorted by key.
ZELTO_API std::vector<EntryInfo> GetEntries(ZELTO_Inst inst, std::string_view prefix);

// Registers a listener on one entry. It is told of changes whose flags meet
// mask (see ZELTO_NotifyKind); with ZELTO_NOTIFY_UPDATE alone it hears every
// write by another client and none of this instance's own. Returns 0 for an
// invalid handle or an empty callback.
ZELTO_API ZELTO_EntryListener AddEntryListener(ZELTO_Entry entry, EntryListenerCallback callback,
                                               unsigned mask);
// The same for every entry whose key starts with prefix.
ZELTO_API ZELTO_EntryListener AddPrefixListener(ZELTO_Inst inst, std::string_view prefix,
                                                EntryListenerCallback callback, unsigned mask);

// Removes a listener. When it returns the callback is not running and will
// not run again, except when called from that very callback (then it only
// stops later calls). Unknown handles are ignored.
ZELTO_API void RemoveEntryListener(ZELTO_EntryListener listener);

// Kept for callers written against a publishing schedule; it does nothing,
// as changes go out to other clients as soon as the publisher is free (what
// is made while it sends a round waits for the next one). FlushAndWait
// (peer.h) waits for them.
ZELTO_API void Flush(ZELTO_Inst inst);

}  // namespace zelto

class Zelto;

// An entry of a table.
class ZELTO_API ZeltoEntry {
 public:
  ZeltoEntry() = default;
  explicit ZeltoEntry(ZELTO_Entry handle) : m_handle(handle) {}

  ZELTO_Entry GetHandle() const { return m_handle; }
  std::string GetName() const;
  std::shared_ptr<const zelto::Value> GetValue() const;
  ZELTO_Type GetType() const;

 private:
  ZELTO_Entry m_handle = 0;
};

// An instance seen as the root of its tables.
class ZELTO_API ZeltoInstance {
 public:
  explicit ZeltoInstance(ZELTO_Inst handle) : m_handle(handle) {}

  ZELTO_Inst GetHandle() const { return m_handle; }
  // The top-level table of that name ("sim" is the table "/sim").
  std::shared_ptr<Zelto> GetTable(std::string_view name) const;

 private:
  ZELTO_Inst m_handle;
};

// A table: a key prefix within one instance. Cheap to copy and to keep.
class ZELTO_API Zelto {
 public:
  Zelto(ZELTO_Inst inst, std::string path);

  // The nested table "<path>/<name>".
  std::shared_ptr<Zelto> GetSubTable(std::string_view name) const;
  // The entry "<path>/<name>"; the same name always yields the same entry.
  ZeltoEntry GetEntry(std::string_view name) const;
  ZeltoInstance GetInstance() const { return ZeltoInstance(m_inst); }
  // The full path, starting with '/' and without a trailing '/'.
  const std::string& GetPath() const { return m_path; }

 private:
  ZELTO_Inst m_inst;
  std::string m_path;
};
