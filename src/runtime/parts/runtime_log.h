#pragma once
// The logger of the runtimes, their parts and the vision library's messages.

inline constexpr const char* kRuntimeLogger = "Brontal";
