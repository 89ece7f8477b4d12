/*
 * Converts Config to and from config.json text. Reading goes through field tables that
 * json::read_record applies, with custom readers for name, port and trusted that add range and
 * visibility checks. Writing is done by hand with json::Writer in the same key order. Neither side
 * touches Config::path.
 */
#include "config/config_json.hpp"

#include <fmt/format.h>

#include "json/json.hpp"
#include "quote.hpp"
#include "utf8.hpp"

namespace ks::config {
namespace {

// Each device entry is read strictly by these four names and the member types.
constexpr json::Field<TrustedDevice> kDeviceFields[] = {
    json::field<&TrustedDevice::device_id>("device_id"),
    json::field<&TrustedDevice::name>("name"),
    json::field<&TrustedDevice::token_hash>("token_hash"),
    json::field<&TrustedDevice::added_unix>("added_unix"),
};
constexpr json::Record<TrustedDevice> kDevice{"struct TrustedDevice", kDeviceFields};

Status read_trusted(const json::Value& v, Config& cfg) {
  if (v.kind != json::Kind::Array) return json::invalid_type(v, "a sequence");
  // Cleared before reading, so the file's list replaces whatever the record held. An error partway
  // leaves the entries read so far.
  cfg.trusted.clear();
  cfg.trusted.reserve(v.items.size());
  for (const json::Value& item : v.items) {
    TrustedDevice d;
    if (auto st = json::read_record(item, kDevice, d); !st) return st;
    cfg.trusted.push_back(std::move(d));
  }
  return {};
}

constexpr std::string_view kPortRange = "a port from 1 to 65535";

// Port 0 would have the system pick the listeners' ports while the banner, the page and mDNS said 0.
// Any number out of range, or a port written as text, gets the same words.
Status read_port(const json::Value& v, Config& cfg) {
  // Numbers of the wrong kind are invalid values, and other kinds are invalid types. For example,
  // -1 or 80.5 is an invalid value, "80" is an invalid type, and 70000 fails the range check
  // below.
  if (v.kind == json::Kind::NegInt || v.kind == json::Kind::Float) return json::invalid_value(v, kPortRange);
  if (v.kind != json::Kind::PosInt) return json::invalid_type(v, kPortRange);
  if (v.uint == 0 || v.uint > 65535) return json::invalid_value(v, kPortRange);
  cfg.port = static_cast<std::uint16_t>(v.uint);
  return {};
}

// Refused as --name refuses it: a name nobody could see would be advertised and shown as nothing.
Status read_name(const json::Value& v, Config& cfg) {
  // The name is stored before it is checked, so a refused name is still in cfg when the error
  // returns.
  if (auto st = json::decode(v, cfg.name); !st) return st;
  if (!has_visible_char(cfg.name))
    return json::with_pos(fmt::format("name: {} has no visible character", quote_text(cfg.name)), v.end);
  return {};
}

// server_id is read as a plain string. The other three keys are required and go through the custom
// readers above.
constexpr json::Field<Config> kConfigFields[] = {
    json::field<&Config::server_id>("server_id"),
    {"name", json::Presence::Required, read_name},
    {"port", json::Presence::Required, read_port},
    {"trusted", json::Presence::Required, read_trusted},
};
constexpr json::Record<Config> kConfig{"struct Config", kConfigFields};

}  // namespace

// The order here should match the reading tables so that a saved file reads back the same way.
std::string to_json_text(const Config& cfg) {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  w.begin_object();
  w.key("server_id");
  w.string(cfg.server_id);
  w.key("name");
  w.string(cfg.name);
  w.key("port");
  w.uinteger(cfg.port);
  w.key("trusted");
  w.begin_array();
  for (const auto& d : cfg.trusted) {
    w.begin_object();
    w.key("device_id");
    w.string(d.device_id);
    w.key("name");
    w.string(d.name);
    w.key("token_hash");
    w.string(d.token_hash);
    w.key("added_unix");
    w.uinteger(d.added_unix);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

Result<Config> from_json_text(std::string_view text) {
  auto doc = json::read_document(text);
  if (!doc) return std::move(doc).error();
  Config cfg;
  // A syntax error and a typed-field error both come back as the reader's error, with no path
  // attached.
  if (auto st = json::read_record(*doc, kConfig, cfg); !st) return std::move(st).error();
  return cfg;
}

}  // namespace ks::config
