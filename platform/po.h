// Power requests of the kernel stand-in.
#pragma once

#include "platform/io.h"

// Lets the next power request of the device start; the stand-in counts the calls.
void PoStartNextPowerIrp(PIRP irp, STANDIN_CALLER);
// Hands a power request to a lower device (behaves as IoCallDriver).
NTSTATUS PoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp, STANDIN_CALLER);
