#pragma once
// Entries of a synchronisation reply as the master writes them, for the tests that apply
// replies (directly or through the application's sync loop).

#include <cstdint>
#include <initializer_list>
#include <string>

#include "kavrone/any.h"
#include "kavrone/json.h"

namespace olvane::test {

inline kavrone::any parse(const std::string& text) { return kavrone::json::inflate(text); }

// A record its class reads back; a job's sender is user `sender`.
inline kavrone::any record(const std::string& table, std::uint64_t clock, const std::string& name = "x",
                           std::uint64_t sender = 40) {
  kavrone::any r = parse(R"({"created": 0, "modified": 0, "tags": []})");
  r["created_logical"] = clock;
  r["modified_logical"] = clock;
  r["name"] = name;
  if (table == "service") r["type"] = parse(R"(["_ipp", "_tcp"])");
  if (table == "job") {
    r["provider"] = "system";
    r["source"] = parse(R"({"address": [10, 0, 0, 9]})");
    r["source"]["oid"] = sender;
    r["dest"] = 33;
  }
  return r;
}

// `action` is a value so that a test can send what is no action.
inline kavrone::any entry(kavrone::any action, const std::string& scope, std::uint64_t oid, const kavrone::any& value) {
  kavrone::any e = kavrone::any::object();
  e["action"] = std::move(action);
  e["scope"] = scope;
  e["oid"] = oid;
  e["value"] = value;
  return e;
}

// A removal carries the trash record that the master stored for it.
inline kavrone::any removal(const std::string& scope, std::uint64_t oid, std::uint64_t trash_oid) {
  kavrone::any trash = parse(R"({"table": "trash", "created": 0, "modified": 0, "created_logical": 9,
      "modified_logical": 9, "tags": [], "deleted_logical": 9})");
  trash["oid"] = trash_oid;
  trash["type"] = scope;
  trash["ooid"] = oid;
  kavrone::any value = kavrone::any::object();
  value["trash"] = trash;
  return entry(2, scope, oid, value);
}

inline kavrone::any events(std::initializer_list<kavrone::any> entries) {
  kavrone::any out = kavrone::any::array();
  for (const auto& e : entries) out.push_back(e);
  return out;
}

}  // namespace olvane::test
