/*
 * Drives AddressWatcher through fake dependencies so that each check is deterministic. World holds
 * the fake clock, the address list the watcher reads and an ordered log of responder and sleep
 * calls. Fixture wires WatchDeps to World and advances the clock by kCheckInterval before each
 * check. describe flattens the CheckOutcome variant to text for comparison. The tests cover which
 * address changes trigger a rebuild, the call order of a rebuild and the periodic refresh, and
 * that failed registrations or failed responder starts keep the advertised list and are retried.
 */
#include "discovery/address_watch.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace ks::discovery {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
IpAddress ip(const char* t) { return boost::asio::ip::make_address(t); }
using List = std::vector<IpAddress>;

// What the fake responders and the fake world saw, in order.
struct World {
  Clock::time_point now{};
  List addresses;
  std::vector<std::string> calls;
  std::deque<Status> register_results;  // consumed one per registration; empty means success
  // Counts responder starts; each started FakeResponder takes this count as its id, so the first
  // rebuild registers on #1.
  int started = 0;
};

class FakeResponder : public MdnsResponder {
 public:
  FakeResponder(World& w, int id) : w_(w), id_(id) {}
  Status include_awdl(bool) override { return {}; }
  Status register_service(const ServiceRecord& r) override {
    std::string addrs;
    for (const auto& a : r.addresses) addrs += " " + a.to_string();
    // Logs the responder id and every address, so tests can see which responder registered which
    // list.
    w_.calls.push_back(fmt::format("register #{}{}", id_, addrs));
    if (w_.register_results.empty()) return {};
    Status s = w_.register_results.front();
    w_.register_results.pop_front();
    return s;
  }
  void shutdown() override { w_.calls.push_back(fmt::format("shutdown #{}", id_)); }
  void hand_over(ServiceRecord&) override { w_.calls.push_back(fmt::format("hand over #{}", id_)); }

 private:
  World& w_;
  int id_;
};

struct Fixture {
  World w;
  std::unique_ptr<AddressWatcher> watcher;

  explicit Fixture(List advertised) {
    w.addresses = advertised;
    // The address source and the clock read World at call time, so a test can change w.addresses
    // or w.now between checks.
    WatchDeps deps{[this] { return w.addresses; }, [this] { return w.now; },
                   [this](std::chrono::milliseconds d) {
                     w.calls.push_back(fmt::format("sleep {}ms", d.count()));
                     // The sleep advances the fake clock instead of waiting, so a rebuild's pause
                     // counts toward elapsed time.
                     w.now += d;
                   },
                   [this]() -> Result<std::unique_ptr<MdnsResponder>> {
                     ++w.started;
                     return std::unique_ptr<MdnsResponder>(new FakeResponder(w, w.started));
                   }};
    AdvertisedService service = make_advertised_service("Desk", 1978, "abc", "desk");
    // The initial responder is built directly with id 0 rather than through the start dependency,
    // so started stays 0 until the first rebuild.
    watcher = std::make_unique<AddressWatcher>(std::make_unique<FakeResponder>(w, 0), service, advertised, deps);
  }

  // The 10 s between checks, then one check.
  CheckOutcome tick() {
    w.now += kCheckInterval;
    return watcher->check();
  }
};

std::string describe(const CheckOutcome& o) {
  if (std::holds_alternative<StillAdvertising>(o)) return "unchanged";
  if (std::holds_alternative<NetworkGone>(o)) return "gone";
  if (auto* r = std::get_if<Rebuilt>(&o)) return fmt::format("rebuilt: {} [{}] -> [{}]", r->reason, r->from, r->to);
  // Only RebuildFailed is left here; std::get throws if the variant holds an alternative with no
  // branch above.
  return "failed: " + std::get<RebuildFailed>(o).error.full();
}

TEST(MdnsAddressWatch, DecisionTable) {
  struct Step {
    List addresses;
    std::string expect;
  };
  struct Case {
    const char* what;
    List start;
    std::vector<Step> steps;
  } cases[] = {
      {"unchanged list",
       {ip("192.168.1.20")},
       {{{ip("192.168.1.20")}, "unchanged"}, {{ip("192.168.1.20")}, "unchanged"}}},
      {"moved",
       {ip("192.168.1.20")},
       {{{ip("192.168.1.21")}, "rebuilt: this computer moved [192.168.1.20] -> [192.168.1.21]"},
        {{ip("192.168.1.21")}, "unchanged"}}},
      {"swapped order counts as moved",
       {ip("192.168.1.20"), ip("10.0.0.5")},
       {{{ip("10.0.0.5"), ip("192.168.1.20")},
         "rebuilt: this computer moved [192.168.1.20, 10.0.0.5] -> [10.0.0.5, 192.168.1.20]"}}},
      {"gone then back with the same list",
       {ip("192.168.1.20")},
       {{{}, "gone"}, {{}, "gone"},
        {{ip("192.168.1.20")}, "rebuilt: the network came back [192.168.1.20] -> [192.168.1.20]"},
        {{ip("192.168.1.20")}, "unchanged"}}},
      {"nothing at start, then an address",
       {},
       {{{ip("192.168.1.20")}, "rebuilt: this computer moved [] -> [192.168.1.20]"}}},
      {"AWDL address appended",
       {ip("192.168.1.20")},
       {{{ip("192.168.1.20"), ip("fe80::1")}, "rebuilt: this computer moved [192.168.1.20] -> [192.168.1.20, fe80::1]"}}},
  };
  // A fresh Fixture per case keeps the watcher state and clock of one case from leaking into the
  // next.
  for (const auto& c : cases) {
    Fixture f(c.start);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      // Sets the list the watcher will read; tick then adds 10 s and runs one check.
      f.w.addresses = c.steps[i].addresses;
      EXPECT_EQ(describe(f.tick()), c.steps[i].expect) << c.what << ", check " << i + 1;
    }
  }
}

TEST(MdnsAddressWatch, RebuildHandsOverPausesThenRegistersOnAFreshResponder) {
  Fixture f({ip("192.168.1.20")});
  f.w.addresses = {ip("192.168.1.21")};
  f.tick();
  // The old responder is handed over before the 250 ms pause, and the new list is registered on
  // responder #1, not #0.
  EXPECT_EQ(f.w.calls, (std::vector<std::string>{"hand over #0", "sleep 250ms", "register #1 192.168.1.21"}));
  EXPECT_EQ(f.watcher->advertised(), f.w.addresses);
}

TEST(MdnsAddressWatch, PeriodicRefreshAtTheFirstCheckAfterSixHundredSeconds) {
  Fixture f({ip("192.168.1.20")});
  int checks = 0;
  std::string last;
  while ((last = describe(f.tick())) == "unchanged") ++checks;
  // Checks at 10 s .. 590 s change nothing; the one at 600 s refreshes.
  EXPECT_EQ(checks, 59);
  EXPECT_EQ(last, "rebuilt: periodic refresh [192.168.1.20] -> [192.168.1.20]");
  // The clock starts again from that rebuild (which took 250 ms).
  checks = 0;
  while ((last = describe(f.tick())) == "unchanged") ++checks;
  // Counting from 600.25 s, after the 250 ms pause, the checks at 610.25 s through 1190.25 s stay
  // under 600 s, so again 59 pass before the next refresh.
  EXPECT_EQ(checks, 59);
}

TEST(MdnsAddressWatch, FailedRebuildKeepsStateAndIsRetriedWithTheSameReason) {
  Fixture f({ip("192.168.1.20")});
  f.w.addresses = {};
  EXPECT_EQ(describe(f.tick()), "gone");
  f.w.addresses = {ip("192.168.1.20")};
  // Queues one failure, so only the next registration fails and later ones succeed.
  f.w.register_results.push_back(Error("the responder refused it"));
  // The expected text shows that the watcher wraps the responder's error with the context
  // registering on the fresh daemon.
  EXPECT_EQ(describe(f.tick()),
            "failed: registering on the fresh daemon: the responder refused it");
  EXPECT_EQ(f.watcher->advertised(), (List{ip("192.168.1.20")}));
  // Still "came back": the failure left `gone` set; the old responder is handed over again.
  f.w.calls.clear();
  EXPECT_EQ(describe(f.tick()), "rebuilt: the network came back [192.168.1.20] -> [192.168.1.20]");
  EXPECT_EQ(f.w.calls.front(), "hand over #0");
}

TEST(MdnsAddressWatch, AFailedStartIsRetriedToo) {
  Fixture f({ip("192.168.1.20")});
  WatchDeps failing{[&] { return List{ip("192.168.1.21")}; }, [&] { return f.w.now; },
                    [&](std::chrono::milliseconds d) { f.w.now += d; },
                    []() -> Result<std::unique_ptr<MdnsResponder>> {
                      return Error("binding 0.0.0.0:5353: Address in use").context("starting mDNS daemon");
                    }};
  AddressWatcher w(std::make_unique<FakeResponder>(f.w, 0), make_advertised_service("Desk", 1978, "abc", "desk"),
                   {ip("192.168.1.20")}, failing);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(describe(w.check()), "failed: starting mDNS daemon: binding 0.0.0.0:5353: Address in use");
  EXPECT_EQ(w.advertised(), (List{ip("192.168.1.20")}));
}

}  // namespace
}  // namespace ks::discovery
