// The table of floppy geometry classes.
#include "format/floppy_geometry.h"

#include <array>

namespace {

// Rows follow FloppyGeometry's field order: class, block size, blocks, sectors per cluster,
// reserved sectors, root entries, media byte, sectors per FAT, sectors per track.
constexpr std::array<FloppyGeometry, 4> FLOPPY_GEOMETRIES = {{
    {1, 512, 2880, 1, 4, 224, 0xF8, 9, 18},  // 1.44 MB
    {2, 1024, 1232, 1, 4, 192, 0xFE, 3, 8},  // 1.25 MB
    {3, 512, 2400, 1, 4, 224, 0xF9, 7, 15},  // 1.2 MB
    {4, 512, 1440, 2, 5, 112, 0xF9, 3, 9},   // 720 KB
}};

}  // namespace

const FloppyGeometry* FindFloppyGeometry(ULONG blockSize, ULONG sectorCount) {
  for (const FloppyGeometry& geometry : FLOPPY_GEOMETRIES) {
    // Both values must match: 512 x 2400 gives class 3, while 512 x 2401 gives null.
    if (geometry.BlockSize == blockSize && geometry.Blocks == sectorCount) return &geometry;
  }
  return nullptr;
}

const FloppyGeometry* FloppyGeometryOfClass(UCHAR floppyClass) {
  for (const FloppyGeometry& geometry : FLOPPY_GEOMETRIES) {
    // FLOPPY_CLASS_NONE (0) matches no row and yields null.
    if (geometry.Class == floppyClass) return &geometry;
  }
  return nullptr;
}
