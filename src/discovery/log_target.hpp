/*
 * The log target name shared by the discovery code's log calls.
 */
#pragma once

namespace ks::discovery {
inline constexpr const char* kTarget = "kestrown_server::discovery";
}  // namespace ks::discovery
