// parse_client_msg on typical phone frames next to general-purpose parsers doing the same work:
// nlohmann::json (and simdjson's On Demand API where it was found at build time) read each frame
// into the same ClientMsg, with the same type checks on every field. Each reader's result is
// first checked to equal parse_client_msg's. Interleaved repetitions on one CPU; time per frame.

#include <nlohmann/json.hpp>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#ifdef KS_HAVE_SIMDJSON
#include <simdjson.h>
#endif

#include <benchmark/benchmark.h>

#include "compare.hpp"
#include "protocol/client_msg.hpp"

namespace {

using ks::ClientMsg;
using ks::MacroStep;
using ks::parse_client_msg;

// Twenty steps cycling through i % 4, so five each of shortcut, text, delay and media; the comma
// goes before every step but the first.
std::string macro_frame() {
  std::string f = R"({"t":"macro_run","id":42,"name":"morning","steps":[)";
  for (int i = 0; i < 20; ++i) {
    if (i) f += ',';
    switch (i % 4) {
      case 0: f += R"({"k":"shortcut","mods":["ctrl","alt"],"key":"t"})"; break;
      case 1: f += R"({"k":"text","text":"good morning, computer"})"; break;
      case 2: f += R"({"k":"delay","ms":250})"; break;
      default: f += R"({"k":"media","act":"volume_set","value":40})"; break;
    }
  }
  return f + "]}";
}

// name labels the printed table; text is what every reader parses.
struct Frame {
  const char* name;
  std::string text;
};

// Built once on first call, so the macro frame's string is made a single time and every check and
// timing reads the same text.
const std::vector<Frame>& frames() {
  static const std::vector<Frame> f = {
      {"ping", R"({"t":"ping","id":17})"},
      {"click", R"({"t":"click","btn":"l","id":1234})"},
      {"key_text", R"({"t":"key_text","text":"Hello, w\u00f6rld! typing from the phone","id":99})"},
      {"key_combo", R"({"t":"key_combo","mods":["ctrl","shift"],"key":"t","id":5})"},
      {"macro_run_20", macro_frame()},
  };
  return f;
}

// Only "l", "m" and "r" map to a button; any other string makes the click message fail.
std::optional<ks::MouseButton> button(std::string_view s) {
  if (s == "l") return ks::MouseButton::L;
  if (s == "m") return ks::MouseButton::M;
  if (s == "r") return ks::MouseButton::R;
  return std::nullopt;
}

// The typed walk both readers share, defined below their field readers.
template <class O>
std::optional<ClientMsg> message(O& o);

// ---- nlohmann::json: a DOM, then the typed walk ----
namespace nl {

using J = nlohmann::json;

// A missing field and a field of another type both fail; a present string is copied into out.
bool str(const J& o, const char* name, std::string& out) {
  auto it = o.find(name);
  if (it == o.end() || !it->is_string()) return false;
  out = it->get_ref<const std::string&>();
  return true;
}
// Absent or null is accepted and leaves out untouched; a present non-null value must pass str,
// which looks the field up a second time.
bool opt_str(const J& o, const char* name, std::string& out) {
  auto it = o.find(name);
  return it == o.end() || it->is_null() || str(o, name, out);
}
// Integers nlohmann stores as unsigned pass: 42 does, while -1 and 1.5 fail.
bool u64(const J& o, const char* name, std::uint64_t& out) {
  auto it = o.find(name);
  if (it == o.end() || !it->is_number_unsigned()) return false;
  out = it->get<std::uint64_t>();
  return true;
}
// Absent or null succeeds with out left empty.
template <class T>
bool opt_number(const J& o, const char* name, std::optional<T>& out) {
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) return true;
  // Any integer satisfies a signed T; an unsigned T also needs the value stored as unsigned. So
  // "id":-3 fails opt_u64, while "value":-3 is accepted by opt_i64.
  if (!it->is_number_integer() || (std::is_unsigned_v<T> && !it->is_number_unsigned())) return false;
  out = it->get<T>();
  return true;
}
bool opt_u64(const J& o, const char* name, std::optional<std::uint64_t>& out) { return opt_number(o, name, out); }
bool opt_i64(const J& o, const char* name, std::optional<std::int64_t>& out) { return opt_number(o, name, out); }
// Every element must be a string; on failure the elements already pushed stay in out, but the
// caller then drops the whole message.
bool strings(const J& o, const char* name, std::vector<std::string>& out) {
  auto it = o.find(name);
  if (it == o.end()) return true;  // defaulted
  if (!it->is_array()) return false;
  for (const auto& e : *it) {
    if (!e.is_string()) return false;
    out.push_back(e.get_ref<const std::string&>());
  }
  return true;
}
// Unlike strings, a missing or non-array field fails. The walk stops at the first element that is
// not an object or that f rejects.
template <class F>
bool each_object(const J& o, const char* name, F f) {
  auto it = o.find(name);
  if (it == o.end() || !it->is_array()) return false;
  for (const auto& e : *it)
    if (!e.is_object() || !f(e)) return false;
  return true;
}

std::optional<ClientMsg> read(const std::string& text) {
  // With no callback and exceptions off, malformed text yields a discarded value instead of a
  // throw; a top level that is not an object is also rejected.
  J doc = J::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return message(doc);
}

}  // namespace nl

#ifdef KS_HAVE_SIMDJSON
// ---- simdjson On Demand: fields looked up in any order, typed as they are read ----
namespace sj {

namespace od = simdjson::ondemand;

// find_field_unordered finds the field wherever it sits in the object. The view points into the
// parser's buffer, so it is copied out.
bool str(od::object& o, std::string_view name, std::string& out) {
  std::string_view v;
  if (o.find_field_unordered(name).get_string().get(v)) return false;
  out.assign(v);
  return true;
}
// get returns a nonzero error code on failure, hence the negation.
bool u64(od::object& o, std::string_view name, std::uint64_t& out) {
  return !o.find_field_unordered(name).get_uint64().get(out);
}
// An absent or null field leaves `out` alone; `read` takes the value of a present one.
template <class Read>
bool optional_field(od::object& o, std::string_view name, Read read) {
  auto f = o.find_field_unordered(name);
  // Only NO_SUCH_FIELD counts as absent; any other lookup error travels into is_null().get and
  // fails there.
  if (f.error() == simdjson::NO_SUCH_FIELD) return true;
  bool null = false;
  if (f.is_null().get(null)) return false;
  return null || read(f);
}
bool opt_str(od::object& o, std::string_view name, std::string& out) {
  return optional_field(o, name, [&](auto& f) {
    std::string_view v;
    if (f.get_string().get(v)) return false;
    out.assign(v);
    return true;
  });
}
template <class T>
bool opt_number(od::object& o, std::string_view name, std::optional<T>& out) {
  return optional_field(o, name, [&](auto& f) {
    T v;
    simdjson::error_code e;
    // The branch is chosen at compile time: get_uint64 for unsigned T and get_int64 otherwise,
    // giving the same sign rule as the nlohmann reader.
    if constexpr (std::is_unsigned_v<T>) e = f.get_uint64().get(v);
    else e = f.get_int64().get(v);
    if (e) return false;
    out = v;
    return true;
  });
}
bool opt_u64(od::object& o, std::string_view name, std::optional<std::uint64_t>& out) { return opt_number(o, name, out); }
bool opt_i64(od::object& o, std::string_view name, std::optional<std::int64_t>& out) { return opt_number(o, name, out); }
// Absent is accepted, as in nl::strings; a present field must be an array whose elements are all
// strings.
bool strings(od::object& o, std::string_view name, std::vector<std::string>& out) {
  auto f = o.find_field_unordered(name);
  if (f.error() == simdjson::NO_SUCH_FIELD) return true;
  od::array a;
  if (f.get_array().get(a)) return false;
  for (auto e : a) {
    std::string_view s;
    if (e.get_string().get(s)) return false;
    out.emplace_back(s);
  }
  return true;
}
// A missing or non-array field fails, and so does any element that is not an object or that f
// rejects.
template <class F>
bool each_object(od::object& o, std::string_view name, F f) {
  od::array a;
  if (o.find_field_unordered(name).get_array().get(a)) return false;
  for (auto e : a) {
    od::object obj;
    if (e.get_object().get(obj) || !f(obj)) return false;
  }
  return true;
}

// The parser and the padded buffer are kept between reads, so repeated reads of a frame reuse
// their allocations.
struct Reader {
  od::parser parser;
  std::string padded;  // the frame with simdjson's padding after it, made once and reused

  std::optional<ClientMsg> read(const std::string& text) {
    padded.assign(text);
    // Reserving after assign makes capacity at least size + SIMDJSON_PADDING; iterate gets that
    // capacity as the allocated length, so simdjson may read past the frame's end.
    padded.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    od::document doc;
    od::object o;
    // A failed iterate or a top level that is not an object both give nullopt.
    if (parser.iterate(padded.data(), padded.size(), padded.capacity()).get(doc) || doc.get_object().get(o))
      return std::nullopt;
    return message(o);
  }
};

}  // namespace sj
#endif

// The typed walk: each parser's object type has its str, u64, opt_u64, opt_i64, opt_str, strings
// and each_object. Only the kinds these frames use.
using nl::each_object, nl::opt_i64, nl::opt_str, nl::opt_u64, nl::str, nl::strings, nl::u64;
#ifdef KS_HAVE_SIMDJSON
using sj::each_object, sj::opt_i64, sj::opt_str, sj::opt_u64, sj::str, sj::strings, sj::u64;
#endif

// Field k chooses the step kind; an unknown kind or a failed field check rejects the step, and
// with it the whole macro.
template <class O>
std::optional<MacroStep> step(O& o) {
  std::string k;
  if (!str(o, "k", k)) return std::nullopt;
  if (k == "shortcut") {
    MacroStep::Shortcut s;
    if (!strings(o, "mods", s.mods) || !str(o, "key", s.key)) return std::nullopt;
    return MacroStep(std::move(s));
  }
  if (k == "text") {
    MacroStep::Text s;
    if (!str(o, "text", s.text)) return std::nullopt;
    return MacroStep(std::move(s));
  }
  if (k == "delay") {
    MacroStep::Delay s;
    if (!u64(o, "ms", s.ms)) return std::nullopt;
    return MacroStep(s);
  }
  if (k == "media") {
    MacroStep::Media s;
    if (!str(o, "act", s.act) || !opt_i64(o, "value", s.value)) return std::nullopt;
    return MacroStep(std::move(s));
  }
  return std::nullopt;
}

// Field t chooses the message. ping and macro_run require id while the other kinds take it as
// optional; name is optional for macro_run.
template <class O>
std::optional<ClientMsg> message(O& o) {
  std::string t;
  if (!str(o, "t", t)) return std::nullopt;
  if (t == "ping") {
    ClientMsg::Ping m;
    if (!u64(o, "id", m.id)) return std::nullopt;
    return ClientMsg(m);
  }
  if (t == "click") {
    ClientMsg::Click m;
    std::string b;
    if (!str(o, "btn", b) || !opt_u64(o, "id", m.id)) return std::nullopt;
    auto btn = button(b);
    if (!btn) return std::nullopt;
    m.btn = *btn;
    return ClientMsg(m);
  }
  if (t == "key_text") {
    ClientMsg::KeyText m;
    if (!str(o, "text", m.text) || !opt_u64(o, "id", m.id)) return std::nullopt;
    return ClientMsg(std::move(m));
  }
  if (t == "key_combo") {
    ClientMsg::KeyCombo m;
    if (!strings(o, "mods", m.mods) || !str(o, "key", m.key) || !opt_u64(o, "id", m.id)) return std::nullopt;
    return ClientMsg(std::move(m));
  }
  if (t == "macro_run") {
    ClientMsg::MacroRun m;
    if (!u64(o, "id", m.id) || !opt_str(o, "name", m.name)) return std::nullopt;
    // The parameter is auto& so the same lambda accepts nlohmann's const J& and simdjson's object.
    // Returning false stops each_object at the first bad step.
    bool all = each_object(o, "steps", [&](auto& e) {
      auto s = step(e);
      if (s) m.steps.push_back(std::move(*s));
      return s.has_value();
    });
    if (!all) return std::nullopt;
    return ClientMsg(std::move(m));
  }
  return std::nullopt;
}

// Nanoseconds per frame over `n` reads of `f` by `read`.
template <class Read>
double time_reads(const std::string& f, int n, Read read) {
  // Wall time over the whole loop, so each result's construction and destruction counts;
  // DoNotOptimize stops the compiler from dropping the reads.
  double t0 = ks::bench::wall_ns();
  for (int i = 0; i < n; ++i) {
    auto msg = read(f);
    benchmark::DoNotOptimize(msg);
  }
  return (ks::bench::wall_ns() - t0) / n;
}

}  // namespace

int main() {
  // Pinning comes first, so every reader and repetition runs on the same CPU.
  std::printf("pinned to CPU %d\n", ks::bench::pin_to_one_cpu());
  auto ours = [](const std::string& f) { return parse_client_msg(f); };
  auto nlohmann = [](const std::string& f) { return nl::read(f); };
#ifdef KS_HAVE_SIMDJSON
  sj::Reader simd;
  auto simdjson = [&](const std::string& f) { return simd.read(f); };
#endif
  bool same = true;
  for (const auto& f : frames()) {
    auto want = parse_client_msg(f.text);
    // want.ok() is tested before *want is read; with &= every frame is still checked after a
    // mismatch.
    same &= want.ok() && nl::read(f.text) == std::optional<ClientMsg>(*want);
#ifdef KS_HAVE_SIMDJSON
    same &= want.ok() && simd.read(f.text) == std::optional<ClientMsg>(*want);
#endif
  }
  if (!same) {
    std::printf("FAILED: a reader's message differs from parse_client_msg's\n");
    return 1;
  }
  std::printf("every reader gives parse_client_msg's message for every frame\n");
  constexpr int kReps = 7;
  for (const auto& f : frames()) {
    // Of these frames only macro_run_20 exceeds 200 bytes, so it gets 20,000 reads per repetition
    // and the others 200,000.
    const int n = f.text.size() > 200 ? 20000 : 200000;
    std::vector<double> a, b, c;
    for (int rep = 0; rep < kReps; ++rep) {
      // The order turns each repetition, so that no reader always goes first.
      for (int k = 0; k < 3; ++k) {
        // (k + rep) % 3 rotates the order: rep 0 runs ours, nlohmann, simdjson; rep 1 runs
        // nlohmann, simdjson, ours. Without simdjson case 2 does nothing and c stays empty.
        switch ((k + rep) % 3) {
          case 0: a.push_back(time_reads(f.text, n, ours)); break;
          case 1: b.push_back(time_reads(f.text, n, nlohmann)); break;
          default:
#ifdef KS_HAVE_SIMDJSON
            c.push_back(time_reads(f.text, n, simdjson));
#endif
            break;
        }
      }
    }
    std::printf("\n%s (%zu bytes), %d repetitions\n", f.name, f.text.size(), kReps);
    ks::bench::print_header("ns per frame");
    // nlohmann is its own baseline, so its ratios read 1.000 and the rows below compare against
    // it.
    ks::bench::print_row("nlohmann::json + typed fields", b, b);
    ks::bench::print_row("parse_client_msg", a, b);
#ifdef KS_HAVE_SIMDJSON
    ks::bench::print_row("simdjson On Demand + typed fields", c, b);
    // A second baseline, comparing the two fastest candidates directly.
    ks::bench::print_row("parse_client_msg (vs simdjson)", a, c);
#endif
  }
#ifndef KS_HAVE_SIMDJSON
  std::printf("\nsimdjson was not found at build time (Debian's libsimdjson-dev): left out\n");
#endif
  return 0;
}
