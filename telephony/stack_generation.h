// Which stack instance is running: a counter that every start advances, so records made on an
// earlier instance (tone players, mute flags) can tell that they are stale.
#pragma once

#include <cstdint>

// Marks a new instance as running; returns its number (1, 2, ...). Main thread.
uint64_t BeginStackGeneration();
// Marks the instance as gone. Main thread.
void EndStackGeneration();
// The running instance's number, 0 while none runs. Any thread.
uint64_t RunningStackGeneration();
bool StackGenerationRunning();
