// The medium's block size for control operations that move whole sectors.
#pragma once

#include "device/filter_extension.h"
#include "medium/medium_io.h"

// PASSIVE_LEVEL. Makes sure BlockSize describes the medium: a record that has not seen any
// capacity answer yet holds 0 there, and the device is asked with READ CAPACITY. Returns
// STATUS_SUCCESS or the query's failure.
inline NTSTATUS EnsureBlockSize(FilterExtension* extension) {
  return extension->BlockSize != 0 ? STATUS_SUCCESS : ReadCapacity10(extension);
}
