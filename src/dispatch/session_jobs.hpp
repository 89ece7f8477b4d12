#pragma once
// Where each request kind's blocking work runs, and the one place that takes its slot. A
// request whose work needs a slot takes it at once or is refused at once: the session's own
// loop never waits for one, so its pings and input pass however many of its jobs hang.

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "protocol/client_msg.hpp"
#include "runtime/job_slots.hpp"

namespace ks {

struct Session;

enum class JobRoad {
  None,     // no blocking work, or only the injector's
  Beside,   // a task of its own; replies may pass later requests' replies
  InOrder,  // the session's clipboard lane: beside the session, one after another
  Awaited,  // the session waits for it (the screen size: its answer changes the session)
  Steps,    // a macro: each blocking step waits for a slot in the macro's own task
};

struct RoadOf {
  JobRoad road = JobRoad::None;
  // Who is told "busy" when no slot is free.
  std::optional<std::uint64_t> id;
};

// Every request kind is named here: a new one that is not fails to compile.
RoadOf job_road(const Session& s, const ClientMsg& msg);

inline bool takes_slot(JobRoad road) {
  return road == JobRoad::Beside || road == JobRoad::InOrder || road == JobRoad::Awaited;
}

// The refusal of a request that found every slot taken.
boost::asio::awaitable<void> refuse_busy(Session& s, const ClientMsg& msg, const RoadOf& road);

// Starts `task` beside the session, holding `permit` until it ends.
boost::asio::awaitable<void> start_beside(JobPermit permit, boost::asio::awaitable<void> task);
// Queues `task` on the session's clipboard lane, holding `permit` until it ends.
boost::asio::awaitable<void> start_in_order(Session& s, JobPermit permit, boost::asio::awaitable<void> task);

}  // namespace ks
