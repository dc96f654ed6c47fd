// Value.cpp: typed values of the table.
#include <cstring>

#include "zelto/zelto.h"

namespace zelto {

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

int Value::GetBoolean() const noexcept { return m_type == ZELTO_BOOLEAN ? m_boolean : 0; }

double Value::GetDouble() const noexcept { return m_type == ZELTO_DOUBLE ? m_double : 0.0; }

const std::string& Value::GetString() const noexcept {
  static const std::string kEmpty;
  return m_type == ZELTO_STRING ? m_string : kEmpty;
}

void Value::SetBoolean(int v) noexcept {
  if (m_type == ZELTO_BOOLEAN) m_boolean = v != 0 ? 1 : 0;
}

void Value::SetDouble(double v) noexcept {
  if (m_type == ZELTO_DOUBLE) m_double = v;
}

void Value::SetString(std::string v) {
  if (m_type == ZELTO_STRING) m_string = std::move(v);
}

bool Value::operator==(const Value& other) const noexcept {
  if (m_type != other.m_type) return false;
  switch (m_type) {
    case ZELTO_BOOLEAN:
      return m_boolean == other.m_boolean;
    case ZELTO_DOUBLE:
      return std::memcmp(&m_double, &other.m_double, sizeof m_double) == 0;
    case ZELTO_STRING:
      return m_string == other.m_string;
    default:
      return true;
  }
}

}  // namespace zelto
