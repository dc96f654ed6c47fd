// Value.cpp: typed values of the table.
#include <cstring>

#include "zelto/zelto.h"

namespace zelto {

// Holds one value whose type is fixed at construction and decides which data member counts. The
// Make functions construct an object of the type and fill it through the matching setter. Setters
// and getters check the type: a mismatched set is ignored, a mismatched get yields zero or an
// empty object. Equality compares type and data.
Value::Value(ZELTO_Type type, uint64_t time) noexcept : m_type(type), m_time(time) {}

std::shared_ptr<Value> Value::MakeBoolean(bool v, uint64_t time) {
  auto value = std::make_shared<Value>(ZELTO_BOOLEAN, time);
  value->SetBoolean(v ? 1 : 0);
  return value;
}

std::shared_ptr<Value> Value::MakeDouble(double v, uint64_t time) {
  auto value = std::make_shared<Value>(ZELTO_DOUBLE, time);
  value->SetDouble(v);
  return value;
}

std::shared_ptr<Value> Value::MakeString(std::string v, uint64_t time) {
  auto value = std::make_shared<Value>(ZELTO_STRING, time);
  value->SetString(std::move(v));
  return value;
}

std::shared_ptr<Value> Value::MakeBooleanArray(std::vector<int> v, uint64_t time) {
  auto value = std::make_shared<Value>(ZELTO_BOOLEAN_ARRAY, time);
  value->SetBooleanArray(std::move(v));
  return value;
}

std::shared_ptr<Value> Value::MakeDoubleArray(std::vector<double> v, uint64_t time) {
  auto value = std::make_shared<Value>(ZELTO_DOUBLE_ARRAY, time);
  value->SetDoubleArray(std::move(v));
  return value;
}

int Value::GetBoolean() const noexcept { return m_type == ZELTO_BOOLEAN ? m_boolean : 0; }

double Value::GetDouble() const noexcept { return m_type == ZELTO_DOUBLE ? m_double : 0.0; }

// Returns a reference, so a mismatch needs an object that outlives the call: the static empty
// string. Otherwise the reference is valid only as long as this Value.
const std::string& Value::GetString() const noexcept {
  static const std::string kEmpty;
  return m_type == ZELTO_STRING ? m_string : kEmpty;
}

const std::vector<int>& Value::GetBooleanArray() const noexcept {
  static const std::vector<int> kEmpty;
  return m_type == ZELTO_BOOLEAN_ARRAY ? m_booleans : kEmpty;
}

const std::vector<double>& Value::GetDoubleArray() const noexcept {
  static const std::vector<double> kEmpty;
  return m_type == ZELTO_DOUBLE_ARRAY ? m_doubles : kEmpty;
}

// Stores exactly 0 or 1, so 5 and 1 compare equal later.
void Value::SetBoolean(int v) noexcept {
  if (m_type == ZELTO_BOOLEAN) m_boolean = v != 0 ? 1 : 0;
}

void Value::SetDouble(double v) noexcept {
  if (m_type == ZELTO_DOUBLE) m_double = v;
}

void Value::SetString(std::string v) {
  if (m_type == ZELTO_STRING) m_string = std::move(v);
}

// Elements are normalised to 0 or 1 as in SetBoolean, since operator== compares the stored ints:
// {2, 0} is kept as {1, 0}.
void Value::SetBooleanArray(std::vector<int> v) {
  if (m_type != ZELTO_BOOLEAN_ARRAY) return;
  for (int& b : v) b = b != 0 ? 1 : 0;
  m_booleans = std::move(v);
}

void Value::SetDoubleArray(std::vector<double> v) {
  if (m_type == ZELTO_DOUBLE_ARRAY) m_doubles = std::move(v);
}

// The time is left out, so two values that differ only in m_time are equal.
bool Value::operator==(const Value& other) const noexcept {
  if (m_type != other.m_type) return false;
  switch (m_type) {
    case ZELTO_BOOLEAN:
      return m_boolean == other.m_boolean;
    case ZELTO_DOUBLE:
      // Compares bits, not numbers: a NaN equals a NaN with the same bits, while 0.0 and -0.0
      // differ. With == a stored NaN would never equal itself.
      return std::memcmp(&m_double, &other.m_double, sizeof m_double) == 0;
    case ZELTO_STRING:
      return m_string == other.m_string;
    case ZELTO_BOOLEAN_ARRAY:
      return m_booleans == other.m_booleans;
    case ZELTO_DOUBLE_ARRAY:
      // Sizes must match before memcmp reads both buffers by one length. Empty arrays skip it, as
      // data() may then be null.
      return m_doubles.size() == other.m_doubles.size() &&
             (m_doubles.empty() ||
              std::memcmp(m_doubles.data(), other.m_doubles.data(), m_doubles.size() * sizeof(double)) == 0);
    // Types without a data member here are equal once their types match.
    default:
      return true;
  }
}

}  // namespace zelto
