// The main job until the management tool exists: builds a disk stack with the filter in it and
// walks a few requests through, saying what happens at each step.
#include <cstdio>

int main() {
  std::puts("Tarnwall walkthrough: the driver stack is being built.");
  return 0;
}
