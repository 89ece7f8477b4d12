#include "linux/portal.hpp"

namespace ks {

// The portal road is not built yet; the backend choice moves on past it.
Result<std::unique_ptr<InputBackend>> open_portal_session() {
  return Error("the RemoteDesktop portal is not available");
}

}  // namespace ks
