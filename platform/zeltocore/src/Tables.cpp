// Tables.cpp: the table and entry classes, thin views over handles.
#include "zelto/zelto.h"

// Builds entry paths from table and entry names and forwards entry reads to the handle functions,
// so each call asks for the current name, value or type.
std::string ZeltoEntry::GetName() const { return zelto::GetEntryName(m_handle); }
std::shared_ptr<const zelto::Value> ZeltoEntry::GetValue() const { return zelto::GetEntryValue(m_handle); }
ZELTO_Type ZeltoEntry::GetType() const { return zelto::GetEntryType(m_handle); }

std::shared_ptr<Zelto> ZeltoInstance::GetTable(std::string_view name) const {
  return std::make_shared<Zelto>(m_handle, "/" + std::string(name));
}

// Trailing slashes go because GetSubTable and GetEntry add their own: "/a//" becomes "/a", and its
// entry "x" is "/a/x". A lone "/" stays.
Zelto::Zelto(ZELTO_Inst inst, std::string path) : m_inst(inst), m_path(std::move(path)) {
  while (m_path.size() > 1 && m_path.back() == '/') m_path.pop_back();
}

std::shared_ptr<Zelto> Zelto::GetSubTable(std::string_view name) const {
  return std::make_shared<Zelto>(m_inst, m_path + "/" + std::string(name));
}

ZeltoEntry Zelto::GetEntry(std::string_view name) const {
  return ZeltoEntry(zelto::GetEntry(m_inst, m_path + "/" + std::string(name)));
}
