#pragma once
// json/: the strict JSON reader with typed mapping, and the writer.
//
// Reading a record (errors name the place when positions are kept):
//
//   struct Device { std::string id; std::uint64_t added = 0; std::optional<std::string> note; };
//   constexpr json::Field<Device> kDeviceFields[] = {
//       json::field<&Device::id>("id"), json::field<&Device::added>("added"),
//       json::field<&Device::note>("note")};  // std::optional: may be left out or null
//   constexpr json::Record<Device> kDevice{"struct Device", kDeviceFields};
//   Status decode(const json::Value& v, Device& d) { return json::read_record(v, kDevice, d); }
//
//   auto doc = json::read_document(text);          // syntax, depth 127, trailing characters
//   Device d;
//   if (!doc) return std::move(doc).error();
//   if (auto st = decode(*doc, d); !st) return st;  // "missing field `id` at line 3 column 1"
//
// The record then reads from {"id":"a","added":5} and from ["a",5]; nested
// records and std::vector<Device> work through their own decode.
// Presence::Defaulted marks a field that may be left out but not be null.
// Tagged unions: json::read_tagged_document for a whole text, json::split_tagged
// for a value already read.
//
// Writing:
//
//   std::string out;
//   json::Writer w(out, json::Style::Pretty);
//   w.begin_object(); w.key("id"); w.string("a"); w.key("list"); w.begin_array(); w.end_array();
//   w.end_object();  // {\n  "id": "a",\n  "list": []\n}

#include "json/errors.hpp"
#include "json/mapping.hpp"
#include "json/reader.hpp"
#include "json/tagged.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
