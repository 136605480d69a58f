// Data masks of a QR Code symbol and the penalty score that chooses among them.
#pragma once

#include <array>
#include <cstdint>

#include "provisioning/qr_module_buffer.h"

namespace provisioning {

// Every function here runs on any thread and touches only the buffers it is given.

// Lengths of the last seven runs of the row or column being scored, entry 0 the newest; all zero
// at the start of every line.
using QrRunHistory = std::array<int64_t, 7>;

// Inverts every module of `symbol` that is light in `functionMap` (a buffer of the same version
// with exactly the function modules dark) and meets the condition of `mask` in [0, 7]. Any other
// mask changes nothing. Applying one mask twice restores the symbol. The two buffers must hold
// symbols of the same side length, else std::invalid_argument.
void QrXorMask(QrModuleView functionMap, QrModuleBuffer symbol, int64_t mask);

// Penalty of `symbol` as it stands (rules N1..N4, weights 3, 3, 40, 10): >= 0, below 2^31 for
// every version. The buffer must hold a symbol (side 21..177), else std::invalid_argument.
int64_t QrMaskPenalty(QrModuleView symbol);

// Enters a finished run of `length` >= 0 into `history`; the first run of a line also takes the
// `size` light modules before the line.
void QrPushRunLength(int64_t length, QrRunHistory &history, int64_t size);

// 0, 1 or 2: finder-like 1:1:3:1:1 patterns ending at the newest (light) run.
int64_t QrCountFinderLikeRuns(const QrRunHistory &history, int64_t size);

// Ends a line whose last run has `colour` (0 light, 1 dark) and `length`, counting the `size`
// light modules after the line, and returns the finder-like patterns at its end (0, 1 or 2).
int64_t QrCloseRunLine(int64_t colour, int64_t length, QrRunHistory &history, int64_t size);

}  // namespace provisioning
