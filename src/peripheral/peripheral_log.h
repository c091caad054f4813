#pragma once

// The log the board's devices write to, apart from the daemon's own.
inline constexpr const char kPeripheralLogger[] = "Peripheral";
