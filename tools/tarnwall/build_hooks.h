// What differs between the shipped tool and the build of the same code that its tests run. The
// shipped tool defines these in shipped_build.cpp; the tests' build in tests/tool/test_build.cpp.
#pragma once

#include "tools/tarnwall/key_source.h"

namespace tarnwall {

// The parameters this build derives keys with: always SHIPPED_KDF in the shipped tool.
KdfParameters CurrentKdfParameters();

// Called before each write that must survive a power cut (the medium and the rekey journal), with
// the bytes about to be written. The shipped tool does nothing; the tests' build can end the
// process here, or after writing part of the bytes, to cut the power at every write in turn.
// Returns how many of the bytes to write before the cut (all of them: no cut).
std::size_t BeforeDurableWrite(std::size_t bytes);
// Called after such a write when BeforeDurableWrite asked to cut part-way.
void AfterTornWrite();

// Whether direct writes of the plain output are to be treated as refused by the file system, as
// some file systems refuse them. Never in the shipped tool; the tests' build can ask for it to
// drive the fall-back to buffered writes.
bool DirectWriteRefused();

}  // namespace tarnwall
