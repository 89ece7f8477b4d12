#pragma once
// Names that must fit in one DNS label (63 bytes), and the names tried one
// after another when another responder already holds ours.

#include <string>
#include <string_view>

namespace ks::discovery {

// `base` then `suffix` in at most 63 bytes: the suffix whole, the base cut at a
// character boundary when both do not fit.
std::string fit_label(std::string_view base, std::string_view suffix);

// The n-th choice (from 1) of a service instance label: "Desk", "Desk (2)", "Desk (3)"…
std::string numbered_instance(std::string_view label, unsigned n);
// The n-th choice of a host label: "desk", "desk-2", "desk-3"…
std::string numbered_host(std::string_view label, unsigned n);

}  // namespace ks::discovery
