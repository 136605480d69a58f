// Which stack instance is running.
#include "telephony/stack_generation.h"

#include <atomic>

namespace {
std::atomic<uint64_t> g_lastGeneration{0};
std::atomic<uint64_t> g_running{0};
}  // namespace

uint64_t BeginStackGeneration() {
  uint64_t generation = ++g_lastGeneration;
  g_running = generation;
  return generation;
}

void EndStackGeneration() { g_running = 0; }

uint64_t RunningStackGeneration() { return g_running; }

bool StackGenerationRunning() { return g_running != 0; }
